#include "host/startup.h"

int main(int argc, char** argv) { return zendrels::host::RunPlugin(argc, argv); }
