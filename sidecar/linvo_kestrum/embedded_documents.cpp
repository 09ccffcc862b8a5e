#include "linvo_kestrum/embedded_documents.hpp"
