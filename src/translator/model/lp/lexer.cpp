/*
 * Turns LP text held as a list of pieces into tokens, without first copying the pieces into one
 * string. JoinedText makes the pieces look like one text with a blank at each joint, and positions
 * are pairs of piece and offset. LpLexer::next walks over it and hands out one token per call,
 * then an empty optional at the end. Square bracket groups come out as parentheses, and a "/ 2"
 * behind the bracket is moved to the front as a factor of 0.5, which takes look-ahead, a small
 * queue and a stack of open groups. After an error, later calls report the end.
 */
#include "translator/model/lp/lexer.hpp"

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "translator/model/lp/number.hpp"
#include "translator/model/lp/reader.hpp"
#include "utils/errors.hpp"

namespace mv::lp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes from 0x80 up give false here, so the caller must decode and test them separately.
bool ascii_name_continue(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

}  // namespace

// --- joined text

JoinedText::JoinedText(std::span<const std::string_view> pieces) : pieces_(pieces) {
    last_ = pieces.empty() ? 0 : pieces.size() - 1;
    // The end lies behind the last byte of the last piece, not at the start of a further one:
    // {"ab", "c"} ends at piece 1, offset 1.
    end_ = LpPos{last_, piece(last_).size()};
}

int32_t JoinedText::char_at(LpPos p, LpPos& after) const {
    std::string_view s = piece(p.seg);
    // The end of a piece reads as a blank and leads to the start of the next. This holds for the
    // last piece too, so callers check for the end first. p is passed by value, so after may be
    // the same variable as the argument.
    if (p.off >= s.size()) {
        after = LpPos{p.seg + 1, 0};
        return ' ';
    }
    const unsigned char b = static_cast<unsigned char>(s[p.off]);
    if (b < 0x80) {
        after = LpPos{p.seg, p.off + 1};
        return b;
    }
    size_t i = p.off;
    int32_t c = next_char(s, i);
    after = LpPos{p.seg, i};
    return c;
}

char JoinedText::byte_at(LpPos p) const {
    std::string_view s = piece(p.seg);
    if (p.off < s.size()) return s[p.off];
    return at_end(p) ? '\0' : ' ';
}

LpPos JoinedText::find(char c, LpPos p) const {
    for (size_t seg = p.seg; seg < pieces_.size(); ++seg) {
        std::string_view s = pieces_[seg];
        size_t from = seg == p.seg ? p.off : 0;
        if (from < s.size()) {
            const void* hit = std::memchr(s.data() + from, c, s.size() - from);
            if (hit) return LpPos{seg, static_cast<size_t>(static_cast<const char*>(hit) - s.data())};
        }
    }
    // A search without a hit returns the end position, which callers can compare like any other.
    // The blanks at joints are not found, as only real bytes are searched.
    return end_;
}

std::string JoinedText::text(LpPos a, LpPos b) const {
    std::string out;
    // Copies from a up to but not including b. With {"ab", "cd"}, from offset 1 of the first piece
    // to offset 1 of the second, the result is "b c".
    while (a < b) {
        std::string_view s = piece(a.seg);
        if (a.seg == b.seg) {
            out.append(s.substr(a.off, b.off - a.off));
            break;
        }
        if (a.off < s.size()) out.append(s.substr(a.off));
        out += ' ';
        a = LpPos{a.seg + 1, 0};
    }
    return out;
}

size_t JoinedText::size_bytes() const {
    // Counts one blank per joint: pieces of 2, 0 and 4 bytes give 2 + 6 = 8.
    size_t n = pieces_.empty() ? 0 : pieces_.size() - 1;
    for (std::string_view s : pieces_) n += s.size();
    return n;
}

bool JoinedText::blank() const {
    for (std::string_view s : pieces_)
        for (size_t i = 0; i < s.size();)
            if (!is_unicode_space(static_cast<char32_t>(next_char(s, i)))) return false;
    return true;
}

// --- tokens

Error LpLexer::fail(std::string msg) {
    // Moving to the end and clearing the groups keeps closing parentheses from being produced
    // after the error.
    failed_ = true;
    pos_ = t_.end();
    groups_.clear();
    return err::translation(std::move(msg));
}

LpPos LpLexer::number_end(LpPos i, LpPos end) const {
    // Digits and "." and an adjacent exponent; a run never crosses a joint.
    std::string_view s = t_.piece(i.seg);
    const size_t lim = end.seg == i.seg ? end.off : s.size();
    size_t j = i.off;
    while (j < lim && (is_digit(s[j]) || s[j] == '.')) ++j;
    // The exponent is taken only if a digit follows: "2e5" is one run, but "2ex" ends after the 2.
    // If nothing numeric stands at i, the result equals i. Repeated dots are not checked here, so
    // "1.2.3" is a single run left to the parser.
    if (j > i.off && j < lim && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < lim && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < lim && is_digit(s[k])) {
            while (k < lim && is_digit(s[k])) ++k;
            j = k;
        }
    }
    return LpPos{i.seg, j};
}

Result<std::optional<LpToken>> LpLexer::next() {
    using K = LpTokenKind;
    // Queued tokens go out before more text is read; the queue is reset only once it is empty.
    if (taken_ < npending_) return std::optional<LpToken>(take());
    npending_ = taken_ = 0;
    if (failed_) return std::optional<LpToken>();
    for (;;) {
        const LpPos range_end = groups_.empty() ? t_.end() : groups_.back().end;
        // A group ends at its "]", which is skipped by jumping to resume. "[x] / 2" gives ( 0.5 *
        // ( x ) ), hence the second closing parenthesis for a halved group.
        if (pos_ >= range_end) {
            if (groups_.empty()) return std::optional<LpToken>();
            Group g = groups_.back();
            groups_.pop_back();
            queue(K::RightParen);
            if (g.halved) queue(K::RightParen);
            pos_ = g.resume;
            return std::optional<LpToken>(take());
        }
        const LpPos start = pos_;
        std::string_view s = t_.piece(pos_.seg);
        int32_t c;
        if (pos_.off < s.size() && static_cast<unsigned char>(s[pos_.off]) < 0x80) {
            c = static_cast<unsigned char>(s[pos_.off]);
            ++pos_.off;
        } else {
            // Handles joints, which arrive as a blank, and characters of several bytes.
            c = t_.char_at(pos_, pos_);
        }
        auto one = [](K k) { return std::optional<LpToken>(LpToken{k, 0.0, {}}); };
        switch (c) {
            case ' ':
            case '\t': continue;
            case '(': return one(K::LeftParen);
            case ')':
            case ']': return one(K::RightParen);
            case '+': return one(K::Plus);
            case '-': return one(K::Minus);
            case '*': return one(K::Star);
            case '^': return one(K::Caret);
            default: break;
        }
        if (c == '[') {
            LpPos close = t_.find(']', pos_);
            // A group cannot reach past the one around it. Without a "]" it runs to the end of
            // that range and is closed there.
            if (close > range_end) close = range_end;
            bool halved = false;
            LpPos resume = close;
            if (close < range_end) {
                // After the "]": white space, "/", white space, "2".
                resume = LpPos{close.seg, close.off + 1};
                LpPos j = resume, after;
                while (!t_.at_end(j) && is_unicode_space(static_cast<char32_t>(t_.char_at(j, after)))) j = after;
                if (!t_.at_end(j) && t_.byte_at(j) == '/') {
                    t_.char_at(j, j);
                    while (!t_.at_end(j) && is_unicode_space(static_cast<char32_t>(t_.char_at(j, after)))) j = after;
                    // The whole number after "/": 2 halves the group, any other is refused.
                    LpPos e = number_end(j, t_.end());
                    // If no number follows the "/", resume stays right behind the "]" and the main
                    // loop meets the "/" itself. Reading the whole number matters: "/ 25" must not
                    // pass as "/ 2".
                    if (e > j) {
                        auto v = parse_unsigned_decimal(t_.piece(j.seg).substr(j.off, e.off - j.off));
                        if (!v || *v != 2.0)
                            return fail("cannot read '" + t_.text(close, e) + "': a bracket group can only be divided by 2");
                        halved = true;
                        resume = e;
                    }
                }
            }
            queue(K::LeftParen);
            if (halved) {
                queue(K::Number, 0.5);
                queue(K::Star);
                queue(K::LeftParen);
            }
            groups_.push_back(Group{close, halved, resume});
            return std::optional<LpToken>(take());
        }
        if ((c >= '0' && c <= '9') || c == '.') {
            LpPos j = number_end(start, range_end);
            std::string_view run = s.substr(start.off, j.off - start.off);
            auto v = parse_unsigned_decimal(run);
            if (!v) return fail("invalid number: " + std::string(run));
            pos_ = j;
            return std::optional<LpToken>(LpToken{K::Number, *v, {}});
        }
        if (lp_name_start(c)) {
            // A name never crosses a joint (a blank ends it).
            const size_t lim = range_end.seg == start.seg ? range_end.off : s.size();
            // pos_ is already past the first character, which may take several bytes, while start
            // still marks where the name begins.
            size_t j = pos_.off;
            while (j < lim) {
                const unsigned char b = static_cast<unsigned char>(s[j]);
                if (b < 0x80) {
                    if (!ascii_name_continue(b)) break;
                    ++j;
                    continue;
                }
                size_t k = j;
                if (!lp_name_continue(next_char(s, k))) break;
                j = k;
            }
            // Other readers take "x(1)" and "x.1" for names: no product here.
            if (j < lim && (s[j] == '(' || s[j] == '[' || s[j] == '.'))
                return fail("cannot read '" + std::string(s.substr(start.off, j + 1 - start.off)) +
                            "': a name directly followed by '" + s[j] + "'");
            pos_ = LpPos{start.seg, j};
            // The name is a view into the piece, not a copy, so the text must outlive the token.
            return std::optional<LpToken>(LpToken{K::Name, 0.0, s.substr(start.off, j - start.off)});
        }
        return fail("Unexpected character: " + t_.text(start, pos_));
    }
}

}  // namespace mv::lp
