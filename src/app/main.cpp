// The process entry point; everything else lives in the core library.

#include "app/entry.h"

int main(int argc, char** argv) { return app::main(argc, argv); }
