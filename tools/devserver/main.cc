// devserver: a central server for development on this machine (see cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/devserver/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zintra::devserver::Main(args, std::cout, std::cerr);
}
