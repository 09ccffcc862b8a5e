#pragma once
// Results of the translation-memory command bodies that carry more than one value: the shared
// reply records of the workbench.
#include "desktop/src/records/results_tm_mech.hpp"
