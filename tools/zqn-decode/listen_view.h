// The listen-only view at a terminal: the host's polling, the diagnosis
// whole, the module table (with a hint of the rows the terminal has no
// room for), the newest events and a line of key help, redrawn in place.
// It follows a ListenModel that its caller feeds; it reads keys only.
#pragma once

#include <string>

#include <curses.h>

#include "listen_model.h"
#include "term_screen.h"

namespace zqndecode {

class ListenView {
  public:
    ListenView(const ListenModel& m, std::string title) : m_(m), title_(std::move(title)) {}
    ~ListenView();
    ListenView(const ListenView&) = delete;
    ListenView& operator=(const ListenView&) = delete;

    // Takes the terminal on standard input and output. False with `error`
    // when it cannot be used.
    bool start(std::string& error);
    // Keys (up to `wait_ms` for the first), a resize, and a redraw at most
    // every 200 ms (`force`: now). False once the person quit.
    bool step(int wait_ms, bool force = false);
    // A line under the title: "replay ended at ...".
    void set_status(const std::string& s) { status_ = s; }
    void stop();

  private:
    void draw();

    const ListenModel& m_;
    std::string title_, status_;
    SCREEN* screen_ = nullptr;
    zqntools::TermSize* size_ = nullptr;
    int scroll_ = 0;  // events back from the newest
    int page_ = 1;
    long long last_draw_ms_ = 0;
};

}  // namespace zqndecode
