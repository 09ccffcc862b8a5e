// kestrum-sidecar: the agent runtime program that the desktop program starts, supervises and
// drives over loopback HTTP. Everything lives in the libraries; this file only chooses the parts.
#include "sidecar/linvo_kestrum/entry.hpp"
#include "sidecar/linvo_kestrum/sidecar_parts.hpp"

int main() { return linvo_kestrum::embedded_main(linvo_kestrum::sidecar_start_steps()); }
