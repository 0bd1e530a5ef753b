// Text on an ncurses screen, as the live views draw it: UTF-8 fitted to a
// width, lines cleared to their end, text wrapped at spaces, and the
// terminal's size followed by polling (the views block SIGWINCH).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <curses.h>

namespace zqntools {

// Starts ncurses on the terminal written through `out` and read through
// `in`, as the live views use it: the locale's characters, keys one at a
// time without echo, the keypad's keys (PgUp/PgDn also where the terminal's
// description leaves them out), reads that do not wait. The screen, made
// the current one; nullptr with `error` set when the terminal cannot be used.
SCREEN* start_screen(FILE* out, FILE* in, std::string& error);

// The longest head of `text` that fits `cols` terminal columns (UTF-8, wide
// characters counted as two).
std::string fit(const std::string& text, int cols);

// `text` at the start of `row`, cut to `cols` columns, the rest of the row
// cleared.
void put_line(int row, const std::string& text, int cols, attr_t attr = A_NORMAL);

// `text` in lines of at most `cols` columns, broken at spaces where one is
// near the end; a word longer than a line is cut.
std::vector<std::string> wrap(const std::string& text, int cols);

std::vector<std::string> split_lines(const std::string& text);

// `v` with `digits` decimals.
std::string fixed(double v, int digits);

// Follows the size of the terminal at `fd`: changed() is true once per
// change, after resizing ncurses' screen to it and clearing it.
class TermSize {
  public:
    explicit TermSize(int fd);
    bool changed();

  private:
    int fd_;
    unsigned short rows_ = 0, cols_ = 0;
};

}  // namespace zqntools
