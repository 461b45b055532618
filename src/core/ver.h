// Version value: dotted text read as a list of integers, compared part by part.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace qrn {

class Ver {
  public:
    // `text` is the host's text rendering of the constructor argument.
    explicit Ver(std::string_view text = "None", bool excludeZeroPatch = true);

    // One int per part (Int, or BigInt past 64 bits): parts are unbounded numbers.
    const std::vector<Value>& ver() const { return ver_; }
    const std::vector<std::string>& verS() const { return verS_; }
    std::string str() const;

    // Lexicographic order of the number lists.
    friend std::strong_ordering operator<=>(const Ver& a, const Ver& b);
    friend bool operator==(const Ver& a, const Ver& b) { return (a <=> b) == 0; }

    // Rebuild from stored fields (unpickling). TypeError for a part that is no int.
    static Ver fromParts(std::vector<Value> ver, std::vector<std::string> verS);

  private:
    std::vector<Value> ver_;
    std::vector<std::string> verS_;
};

}  // namespace qrn
