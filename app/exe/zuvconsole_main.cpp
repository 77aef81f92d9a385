// The zuvconsole executable: everything lives in the app/ library.
#include "app/obx_zuv_cli_main.h"

int main(int argc, char** argv) {
  return RunZUVConsole(argc, argv);
}
