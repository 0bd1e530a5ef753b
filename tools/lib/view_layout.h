// How the live view shares a terminal's rows, as a pure function so that
// every view built from these pieces (and its tests) gets the same answer.
// What must always show: the input line, the busy line, the newest command
// results (at least five lines), the diagnosis (up to three lines), one line
// each of the heading and the record's line, and the table's header with at
// least one module and, when modules or columns are left out, a line that
// says which. What is left goes to the rest of the table, the heading's and
// the record's second lines, blank separators, more results and the
// driver's lines.
#pragma once

namespace zqntools {

struct LayoutNeeds {
    int heading = 1;              // lines of the heading, wrapped (at most 2 used)
    int record = 1;               // lines of the record's line, wrapped (at most 2 used)
    int diagnosis = 1;            // lines of the diagnosis, wrapped (at most 3 used)
    bool table = false;           // a record is there to show
    int modules = 0;              // its module rows
    bool columns_hidden = false;  // the terminal is too narrow for every column
    int hint = 1;                 // lines of the hidden-modules-and-columns hint (1 or 2)
};

struct Layout {
    int heading = 0;
    int record = 0;
    int diagnosis = 0;
    int gap_after_diagnosis = 0;  // 0 or 1 blank line
    int table_header = 0;         // 0 or 1
    int table_rows = 0;           // modules shown, from the first
    int table_hint = 0;           // lines saying which modules or columns are hidden (0 to 2)
    int gap_after_table = 0;      // 0 or 1
    int messages = 0;             // the newest results
    int pane = 0;                 // the driver's lines with their title line (0, or 3 and more)
    int busy = 0;                 // the line above the input line
};

// `rows` is the terminal's height, the input line included.
Layout share_rows(int rows, const LayoutNeeds& needs);

}  // namespace zqntools
