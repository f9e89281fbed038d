/*
 * Lines are cut from one buffer by moving start_ past each LF; the taken bytes are erased only
 * once no complete line is left.
 */
#include "line_splitter.h"

namespace quav_server {

LineSplitter::Status LineSplitter::next(std::string_view* line) {
    const std::size_t lf = pending_.find('\n', start_);
    if (lf == std::string::npos) {
        pending_.erase(0, start_);
        start_ = 0;
        if (pending_.empty()) {
            std::string().swap(pending_); // an idle connection holds no buffer
        }
        return pending_.size() > limit_ + 1 ? Status::too_long : Status::need_more;
    }
    const std::string_view found(pending_.data() + start_, lf - start_);
    // With a limit of 10, eleven bytes ending in CR pass, while eleven without it are refused.
    if (found.size() > limit_ + (found.ends_with('\r') ? 1 : 0)) {
        return Status::too_long;
    }
    *line = found;
    start_ = lf + 1;
    return Status::line;
}

} // namespace quav_server
