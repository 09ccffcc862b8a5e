// The program `app`: desktop workbench, or the model-connector worker with its flag.
#include "desktop/src/app/entry.hpp"

int main(int argc, char** argv) { return linvo::app::app_main(argc, argv); }
