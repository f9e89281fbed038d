/*
 * Derives nickname keys in a fixed order: fold_case, then simplified, then skeleton, each working
 * on the output of the one before. The ICU objects behind the last two are opened once per thread
 * and reused for each later nickname.
 */
#include "nick_keys.h"

#include <unicode/translit.h>
#include <unicode/uspoof.h>

#include <cstdint>
#include <memory>

#include "hygiene.h"

namespace quav_server {

namespace {

// One spoof checker and transliterator per thread: ICU's may not be shared
// while used.
class Checker {
public:
    Checker() {
        UErrorCode status = U_ZERO_ERROR;
        checker_ = uspoof_open(&status);
        require_icu(status, "spoof checker");
        simplify_.reset(icu::Transliterator::createInstance("Traditional-Simplified", UTRANS_FORWARD, status));
        require_icu(status, "Traditional-Simplified");
    }
    ~Checker() { uspoof_close(checker_); }
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    // The skeleton of folded, or folded itself when ICU fails.
    std::string skeleton(const std::string& folded) const {
        std::string out(folded.size() * 2 + 16, '\0');
        // The first try uses a guessed size, 22 bytes for the 3 bytes of "amy"; on overflow ICU
        // reports the length it needs, and the second try has that much. Another overflow ends the
        // loop and returns folded unchanged.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // ICU calls do nothing when handed a failed status, so each attempt starts with a
            // fresh one.
            UErrorCode status = U_ZERO_ERROR;
            const std::int32_t length =
                uspoof_getSkeletonUTF8(checker_, 0, folded.data(), static_cast<std::int32_t>(folded.size()),
                                       out.data(), static_cast<std::int32_t>(out.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                out.resize(static_cast<std::size_t>(length) + 1);
                continue;
            }
            if (U_FAILURE(status)) {
                break;
            }
            // Cuts the spare zero bytes, which would otherwise be part of the key.
            out.resize(static_cast<std::size_t>(length));
            return out;
        }
        return folded;
    }

    // Traditional Chinese characters of folded made simplified.
    std::string simplified(const std::string& folded) const {
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(folded);
        simplify_->transliterate(text);
        std::string out;
        text.toUTF8String(out);
        return out;
    }

private:
    USpoofChecker* checker_ = nullptr;
    std::unique_ptr<icu::Transliterator> simplify_;
};

} // namespace

std::string look_alike_key(std::string_view nick) {
    thread_local const Checker checker;
    return checker.skeleton(checker.simplified(fold_case(nick)));
}

} // namespace quav_server
