// The decoder's flow over a stream of frames in bus order: decode each one,
// pair it, and give the lines to print (text or JSON), the summary and the
// picture's data. Input and output stay with the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plot.h"
#include "report.h"
#include "tracker.h"

namespace zqndecode {

class Session {
  public:
    // `timeout_us` > 0: one answer timeout for every request (else each
    // command's own); `json`: one object a line instead of text.
    Session(int64_t timeout_us, bool json);

    // The lines a frame gives: requests whose timeout ended before it,
    // then the frame's own line.
    std::vector<std::string> frame(const FrameIn& in);
    // A log line that could not be read: `line_no` from 1, `reason` why.
    std::vector<std::string> bad_line(unsigned line_no, const std::string& text,
                                      const std::string& reason);
    // On a live bus: requests whose timeout ended before `now_us`.
    std::vector<std::string> tick(int64_t now_us);
    // At the end: every request still waiting.
    std::vector<std::string> finish();
    // The summary lines (text with a heading, or one object per address).
    std::string summary() const;

    const PlotData& plot() const { return plot_; }
    unsigned bad_lines() const { return bad_lines_; }

  private:
    std::vector<std::string> unanswered(const std::vector<Unanswered>& list);
    double seconds(int64_t t_us) const { return (t_us - t0_us_) / 1e6; }

    Tracker tracker_;
    bool json_;
    bool started_ = false;
    int64_t t0_us_ = 0;
    unsigned bad_lines_ = 0;
    PlotData plot_;
};

}  // namespace zqndecode
