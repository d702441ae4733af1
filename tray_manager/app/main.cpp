// orv_scs: the tray program that starts, watches and stops the platform's servers.
#include "tray_manager/app/program.h"

int main(int argc, char** argv) { return orv::RunOrvScs(argc, argv); }
