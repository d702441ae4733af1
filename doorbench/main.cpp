// Doorbench: the door-controller maintenance tool.
#include "doorbench/app/program.h"

int main(int argc, char** argv) { return doorbench::RunDoorbench(argc, argv); }
