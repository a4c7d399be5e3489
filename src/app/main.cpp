// The entry point. For now it only settles the program folder: the command-line modes and the window come later.

#include "app/program_dir.h"

int main() {
  app::copy_data_files();
  return 0;
}
