/*
 * Hands out the terminal's rows by priority: each take() draws on the same remainder, so the order
 * of the calls decides who goes short.
 */
#include "view_layout.h"

#include <algorithm>

namespace zqntools {

Layout share_rows(int rows, const LayoutNeeds& n) {
    Layout l;
    int left = rows - 1;  // the input line
    // The result is never negative nor more than what is left, so later calls may ask for a
    // negative number.
    auto take = [&left](int want) {
        const int got = std::max(0, std::min(want, left));
        left -= got;
        return got;
    };
    l.busy = take(1);
    l.messages = take(5);
    l.diagnosis = take(std::min(std::max(n.diagnosis, 1), 3));
    l.heading = take(1);
    l.record = take(1);
    if (n.table && left >= 1) {
        l.table_header = take(1);
        const int hint = std::max(1, std::min(n.hint, 2));
        // Hidden columns need a hint even when every module fits. With 4 rows left, 6 modules and
        // a one-line hint, 3 modules show and the hint takes the last row.
        if (n.modules <= left - (n.columns_hidden ? hint : 0)) {
            l.table_rows = take(n.modules);
            l.table_hint = n.columns_hidden ? take(hint) : 0;
        } else if (left >= 1 + hint) {
            l.table_rows = take(left - hint);
            l.table_hint = take(hint);
        } else {
            l.table_hint = take(hint);
        }
    }
    l.heading += take(std::min(n.heading, 2) - l.heading);
    l.record += take(std::min(n.record, 2) - l.record);
    l.gap_after_diagnosis = take(1);
    if (l.table_header != 0) {
        l.gap_after_table = take(1);
    }
    l.messages += take(2);
    // The driver's lines when a title and two of them fit; else the results
    // get the rest.
    if (left >= 3) {
        l.pane = take(left);
    } else {
        l.messages += take(left);
    }
    return l;
}

}  // namespace zqntools
