// LP expression text held as pieces of the input, joined by one blank each
// (the lines of an objective or a constraint), and the tokens read from it
// one at a time: the same tokens and scanner errors as
// tokenize_lp_expression on the joined text, without joining it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "translator/model/lp/exprtree.hpp"

namespace mv::lp {

// A place in joined text: byte off of piece seg. off == the piece's size is
// the joining blank after it, or the end after the last piece.
struct LpPos {
    size_t seg = 0;
    size_t off = 0;
    friend bool operator==(const LpPos&, const LpPos&) = default;
    friend auto operator<=>(const LpPos&, const LpPos&) = default;
};

class JoinedText {
public:
    explicit JoinedText(std::span<const std::string_view> pieces);

    LpPos begin() const { return {0, 0}; }
    LpPos end() const { return end_; }
    bool at_end(LpPos p) const { return p.seg >= last_ && p.off >= piece(p.seg).size(); }
    // The code point at p (U+FFFD for malformed bytes; ' ' at a joint), and
    // the place after it. p must not be the end.
    int32_t char_at(LpPos p, LpPos& after) const;
    // The byte at p (' ' at a joint, 0 at the end).
    char byte_at(LpPos p) const;
    // The first byte c at or after p, or the end.
    LpPos find(char c, LpPos p) const;
    // The text from a to b, joints as blanks.
    std::string text(LpPos a, LpPos b) const;
    std::string_view piece(size_t i) const { return i < pieces_.size() ? pieces_[i] : std::string_view(); }
    size_t size_bytes() const;
    // The whole text is white space (or empty).
    bool blank() const;

private:
    std::span<const std::string_view> pieces_;
    size_t last_ = 0;
    LpPos end_;
};

// Tokens of joined text on demand.
class LpLexer {
public:
    explicit LpLexer(const JoinedText& text) : t_(text), pos_(text.begin()) {}

    // The next token; none at the end. A scanner error is a translation
    // error, after which the lexer stays at the end.
    Result<std::optional<LpToken>> next();

private:
    struct Group {
        LpPos end;
        bool halved;
        LpPos resume;
    };
    void queue(LpTokenKind k, double v = 0.0) { pending_[npending_++] = LpToken{k, v, {}}; }
    LpToken take() { return pending_[taken_++]; }
    LpPos number_end(LpPos i, LpPos end) const;
    Error fail(std::string msg);

    const JoinedText& t_;
    LpPos pos_;
    std::vector<Group> groups_;
    LpToken pending_[4];
    uint8_t npending_ = 0, taken_ = 0;
    bool failed_ = false;
};

}  // namespace mv::lp
