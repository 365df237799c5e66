// Copies the first N lines of stdin to stdout, then exits: the reader of a
// pipe that goes away early, as head(1) does, on every platform the probe
// runs on.

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    const long wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    std::string line;
    for (long i = 0; i < wanted && std::getline(std::cin, line); ++i)
        std::cout << line << '\n';
    return 0;
}
