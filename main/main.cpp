#include "main/command_line.h"
#include "main/sequence.h"

int main(int argc, char** argv) {
  app::RegisterOptions();
  return app::RunInstallation(argc, argv);
}
