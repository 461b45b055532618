// Version value: dotted text read as a list of integers, compared part by part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrn {

class Ver {
  public:
    // `text` is the host's text rendering of the constructor argument.
    explicit Ver(std::string_view text = "None", bool excludeZeroPatch = true);

    const std::vector<int64_t>& ver() const { return ver_; }
    const std::vector<std::string>& verS() const { return verS_; }
    std::string str() const;

    // Lexicographic order of the number lists.
    friend auto operator<=>(const Ver& a, const Ver& b) { return a.ver_ <=> b.ver_; }
    friend bool operator==(const Ver& a, const Ver& b) { return a.ver_ == b.ver_; }

    // Rebuild from stored fields (unpickling).
    static Ver fromParts(std::vector<int64_t> ver, std::vector<std::string> verS);

  private:
    std::vector<int64_t> ver_;
    std::vector<std::string> verS_;
};

}  // namespace qrn
