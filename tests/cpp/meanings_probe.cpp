// Reads "STATUS<TAB>TEXT" lines and prints the C++ wrapper's meaning of each, one per line.
#include <cstdlib>
#include <iostream>
#include <string>

#include "halvik_daq.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) return 2;
    const auto status = static_cast<HalvikDaqStatus>(std::atoi(line.substr(0, tab).c_str()));
    std::cout << halvik::daq::meaning_of(line.substr(tab + 1), status) << "\n";
  }
  return 0;
}
