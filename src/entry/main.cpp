#include <string>
#include <vector>

#include "entry/program.h"

int main(int argc, char** argv) {
  return entry::run(std::vector<std::string>(argv + 1, argv + argc));
}
