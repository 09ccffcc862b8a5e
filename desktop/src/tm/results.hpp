#pragma once
// Results of the translation-memory command bodies: the shared reply records.
#include "desktop/src/records/results_tm_mech.hpp"
