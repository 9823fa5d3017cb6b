/*
 * Reads one line from standard input, with terminal echo turned off while it is typed.
 */
#include "base/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace base {

std::string readPassword() {
  bool tty = isatty(STDIN_FILENO) == 1;
  termios old{};
  if (tty && tcgetattr(STDIN_FILENO, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops any input typed before the prompt. The newline is printed afterwards
    // because the typed Enter was not echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
  } else {
    tty = false;
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputs("\n", stderr);
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace base
