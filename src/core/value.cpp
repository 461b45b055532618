/*
 * Implements checked access to dynamic values, copy-on-write for lists and dicts, and equality by
 * Python's rules. Accessors test the kind first and raise a Python-style error on a mismatch; the
 * non-const ones for lists and dicts detach a shared box before handing it out for writing.
 * Equality reduces numbers of any kind to one of three forms and compares everything else only
 * within the same kind. Dict lookup rests on that equality, so 1, 1.0 and True are the same key.
 */
#include "core/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <variant>

#include "core/enums.h"
#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn {

namespace {

using Kind = Value::Kind;

// Being noreturn, it lets an accessor such as items() end in this call without a return value.
[[noreturn]] void wrongKind(const char* wanted, const Value& v) {
    raise(Error::Kind::TypeError, std::string("expected ") + wanted + ", got " + py::typeName(v));
}

// Members with another base, or without type information, are not numbers for equality, asInt() or
// asFloat().
bool isIntEnum(const EnumMember& e) {
    return e.type != nullptr && e.type->base == EnumInfo::Base::IntEnum;
}

// A BigInt's text split into sign and magnitude without leading zeros ("0" for zero), so
// that hand-built values like BigInt{"+007"} still compare as the number they spell.
struct BigText {
    bool neg = false;
    std::string mag;
};

// Traced for "+007": the sign is skipped, both zeros are dropped and "7" remains. The zero loop
// stops before the last character, so "000" keeps one "0".
BigText canonical(const std::string& digits) {
    BigText b;
    std::size_t i = 0;
    if (i < digits.size() && (digits[i] == '-' || digits[i] == '+')) b.neg = digits[i++] == '-';
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    b.mag = digits.substr(i);
    // Empty text or a lone sign counts as zero.
    if (b.mag.empty()) b.mag = "0";
    // Zero has no sign, otherwise "-0" and "0" would differ in the field-by-field comparison of
    // numEqual.
    if (b.mag == "0") b.neg = false;
    return b;
}

std::optional<int64_t> toInt64(const BigText& b) {
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(b.mag.data(), b.mag.data() + b.mag.size(), mag);
    // Fails for a magnitude beyond 64 unsigned bits and for text with anything but digits in it.
    if (ec != std::errc() || p != b.mag.data() + b.mag.size()) return std::nullopt;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!b.neg)
        return mag <= kMax ? std::optional<int64_t>(static_cast<int64_t>(mag)) : std::nullopt;
    if (mag > kMax + 1) return std::nullopt;
    // The negative range reaches one further than the positive. Negating while still unsigned lets
    // the magnitude 9223372036854775808 become the smallest int64_t without signed overflow.
    return static_cast<int64_t>(0 - mag);
}

// Decimal digits of a non-negative integral double.
std::string integralDigits(double ad) {
    if (ad == 0) return "0";
    int e = 0;
    double f = std::frexp(ad, &e);
    // frexp gives a fraction in [0.5, 1), so scaling by 2^53 yields a whole number with no bit
    // lost, and ad equals m * 2^shift. The input must be finite, which bigEqualsDouble checks.
    auto m = static_cast<uint64_t>(std::ldexp(f, 53));
    int shift = e - 53;
    // For 6.0 the fraction is 0.75 and e is 3, so m is shifted right by 50 and gives 6. The bits
    // dropped are zero because ad is integral.
    if (shift <= 0) return std::to_string(m >> -shift);
    std::string s = std::to_string(m);
    // Doubles the decimal text once per remaining power of two, from the last digit up: "95"
    // becomes "90" with carry 1, then "190".
    for (int k = 0; k < shift; ++k) {
        int carry = 0;
        for (auto it = s.rbegin(); it != s.rend(); ++it) {
            int d = (*it - '0') * 2 + carry;
            *it = static_cast<char>('0' + d % 10);
            carry = d / 10;
        }
        if (carry) s.insert(s.begin(), static_cast<char>('0' + carry));
    }
    return s;
}

bool isNumeric(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
        case Kind::Int:
        case Kind::BigInt:
        case Kind::Float:
            return true;
        case Kind::Enum:
            return isIntEnum(v.asEnum());
        default:
            return false;
    }
}

using Num = std::variant<int64_t, BigText, double>;

Num numOf(const Value& v) {
    switch (v.kind()) {
        case Kind::Float:
            return v.asFloat();
        case Kind::BigInt: {
            BigText b = canonical(v.asBigInt().digits);
            // A BigInt that fits 64 bits is turned into an int64_t, so BigInt "7" equals Int 7.
            // numEqual relies on this when it calls a BigText and an int64_t unequal without
            // comparing them.
            if (auto i = toInt64(b)) return *i;
            return b;
        }
        case Kind::Enum:
            // Callers must check isNumeric first: only then is this surely an int-based member,
            // and the default case a Bool or Int.
            return v.asEnum().value;
        default:
            return v.asInt();
    }
}

bool intEqualsDouble(int64_t i, double d) {
    if (d != std::trunc(d)) return false;  // also rejects NaN
    // The limits are -2^63 and 2^63, both exact as doubles. The upper one is excluded because
    // int64_t ends at 2^63 - 1. Infinities pass the trunc test and are stopped here, before the
    // cast.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    // Compared as integers, since a double would round: 9007199254740993 must not equal
    // 9007199254740992.0.
    return static_cast<int64_t>(d) == i;
}

bool bigEqualsDouble(const BigText& b, double d) {
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    // Compares exact digits, not rounded values. The double 1e23 is really
    // 99999999999999991611392, so it does not equal the BigInt of 1 followed by 23 zeros.
    return (d < 0) == b.neg && integralDigits(std::fabs(d)) == b.mag;
}

bool numEqual(const Num& a, const Num& b) {
    if (auto ai = std::get_if<int64_t>(&a)) {
        if (auto bi = std::get_if<int64_t>(&b)) return *ai == *bi;
        if (auto bd = std::get_if<double>(&b)) return intEqualsDouble(*ai, *bd);
        return false;  // a canonical BigInt never fits 64 bits
    }
    if (auto ab = std::get_if<BigText>(&a)) {
        if (auto bb = std::get_if<BigText>(&b)) return ab->neg == bb->neg && ab->mag == bb->mag;
        if (auto bd = std::get_if<double>(&b)) return bigEqualsDouble(*ab, *bd);
        return false;
    }
    double ad = std::get<double>(a);
    if (auto bd = std::get_if<double>(&b)) return ad == *bd;
    // Here a is a double and b is not, so the swapped call ends in one of the branches above and
    // recurses only once.
    return numEqual(b, a);
}

bool seqEqual(const std::vector<Value>& a, const std::vector<Value>& b) {
    // A list holding NaN thus equals another Value sharing its box, although NaN never equals
    // itself.
    if (&a == &b) return true;  // one shared box is one Python object: identity wins
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace

// ---- Object ------------------------------------------------------------------------------

std::string Object::repr() const {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
    return "<" + typeName() + " object at " + addr + ">";
}

bool Object::toData(Value&) const {
    return false;
}

// ---- Dict --------------------------------------------------------------------------------

const Value* Dict::find(const Value& key) const {
    // A linear scan with Value equality, no hashing, so the cost grows with the number of entries.
    // Do not keep the returned pointer across an insertion or erase.
    for (const auto& item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

Value* Dict::find(const Value& key) {
    for (auto& item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

void Dict::set(Value key, Value value) {
    // Like a Python dict, the first key object stays; only the value changes.
    if (Value* slot = find(key)) {
        *slot = std::move(value);
        return;
    }
    items_.emplace_back(std::move(key), std::move(value));
}

// Skips the lookup that set() makes, so the caller must know the key is new. A duplicate would be
// stored as a second entry that find() never reaches.
void Dict::appendDistinct(Value key, Value value) {
    items_.emplace_back(std::move(key), std::move(value));
}

bool Dict::erase(const Value& key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == key) {
            items_.erase(it);
            return true;
        }
    }
    return false;
}

// ---- Value accessors ---------------------------------------------------------------------

template <class T>
T& Value::mutableBox() {
    auto& box = std::get<std::shared_ptr<T>>(v_);
    // Copies the box only while others hold it too, so a write through one Value does not show in
    // the rest. Fetch the reference again after copying the Value: an older one still points into
    // the box now shared.
    if (box.use_count() > 1) box = std::make_shared<T>(*box);
    return *box;
}

bool Value::asBool() const {
    if (!isBool()) wrongKind("bool", *this);
    return std::get<bool>(v_);
}

int64_t Value::asInt() const {
    switch (kind()) {
        case Kind::Bool:
            return std::get<bool>(v_) ? 1 : 0;
        case Kind::Int:
            return std::get<int64_t>(v_);
        case Kind::BigInt:
            if (auto i = toInt64(canonical(std::get<qrn::BigInt>(v_).digits))) return *i;
            // Only values outside the int64_t range, or text that is not a number, get here; a
            // BigInt that fits converts normally.
            raise(Error::Kind::OverflowError, "Python int too large to convert to C long");
        case Kind::Enum:
            if (isIntEnum(std::get<EnumMember>(v_))) return std::get<EnumMember>(v_).value;
            break;
        default:
            break;
    }
    // Floats end here as well: they are refused, not truncated. asFloat(), in contrast, accepts
    // integers.
    raise(Error::Kind::TypeError,
          "'" + py::typeName(*this) + "' object cannot be interpreted as an integer");
}

double Value::asFloat() const {
    switch (kind()) {
        case Kind::Float:
            return std::get<double>(v_);
        case Kind::Bool:
        case Kind::Int:
            return static_cast<double>(asInt());
        case Kind::BigInt: {
            BigText b = canonical(std::get<qrn::BigInt>(v_).digits);
            double d = 0;
            // Parses the magnitude alone, as from_chars accepts no plus sign, and the sign is put
            // back at the end. A number too large for a double becomes an OverflowError instead of
            // infinity.
            auto [p, ec] = std::from_chars(b.mag.data(), b.mag.data() + b.mag.size(), d);
            if (ec != std::errc() || p != b.mag.data() + b.mag.size() || std::isinf(d))
                raise(Error::Kind::OverflowError, "int too large to convert to float");
            return b.neg ? -d : d;
        }
        case Kind::Enum:
            if (isIntEnum(std::get<EnumMember>(v_)))
                return static_cast<double>(std::get<EnumMember>(v_).value);
            break;
        default:
            break;
    }
    raise(Error::Kind::TypeError, "must be real number, not " + py::typeName(*this));
}

const std::string& Value::asStr() const {
    if (!isStr()) wrongKind("str", *this);
    return std::get<std::string>(v_);
}

const qrn::Bytes& Value::asBytes() const {
    if (!isBytes()) wrongKind("bytes", *this);
    return std::get<qrn::Bytes>(v_);
}

const qrn::BigInt& Value::asBigInt() const {
    if (kind() != Kind::BigInt) wrongKind("int beyond 64 bits", *this);
    return std::get<qrn::BigInt>(v_);
}

const qrn::List& Value::asList() const {
    if (!isList()) wrongKind("list", *this);
    return *std::get<std::shared_ptr<qrn::List>>(v_);
}

qrn::List& Value::asList() {
    if (!isList()) wrongKind("list", *this);
    return mutableBox<qrn::List>();
}

const qrn::Tuple& Value::asTuple() const {
    if (!isTuple()) wrongKind("tuple", *this);
    return *std::get<std::shared_ptr<qrn::Tuple>>(v_);
}

const qrn::Dict& Value::asDict() const {
    if (!isDict()) wrongKind("dict", *this);
    return *std::get<std::shared_ptr<qrn::Dict>>(v_);
}

qrn::Dict& Value::asDict() {
    if (!isDict()) wrongKind("dict", *this);
    return mutableBox<qrn::Dict>();
}

const EnumMember& Value::asEnum() const {
    if (!isEnum()) wrongKind("enum member", *this);
    return std::get<EnumMember>(v_);
}

const ObjectPtr& Value::asObject() const {
    if (!isObject()) wrongKind("object", *this);
    return std::get<ObjectPtr>(v_);
}

// The reference points into the shared box and lasts no longer than that box.
const std::vector<Value>& Value::items() const {
    if (isList()) return asList();
    if (isTuple()) return asTuple().items;
    wrongKind("list or tuple", *this);
}

// ---- Equality ----------------------------------------------------------------------------

bool operator==(const Value& a, const Value& b) {
    bool na = isNumeric(a), nb = isNumeric(b);
    // Numbers are settled before kinds are compared, because True, 1, 1.0 and an int-based member
    // with value 1 must be equal despite their different kinds. A number never equals a
    // non-number.
    if (na || nb) return na && nb && numEqual(numOf(a), numOf(b));
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::None:
            return true;
        case Kind::Str:
            return a.asStr() == b.asStr();
        case Kind::Bytes:
            return a.asBytes() == b.asBytes();
        case Kind::List:
            return seqEqual(a.asList(), b.asList());
        case Kind::Tuple:
            return seqEqual(a.asTuple().items, b.asTuple().items);
        case Kind::Dict: {
            const Dict& da = a.asDict();
            const Dict& db = b.asDict();
            if (&da == &db) return true;
            if (da.size() != db.size()) return false;
            // With equal sizes and distinct keys, finding each entry of one dict in the other is
            // enough. Insertion order plays no part.
            for (const auto& [k, v] : da) {
                const Value* w = db.find(k);
                if (!w || !(*w == v)) return false;
            }
            return true;
        }
        case Kind::Enum:
            return a.asEnum() == b.asEnum();
        case Kind::Object:
            // Compares the two ObjectPtr handles; no method of the objects is called.
            return a.asObject() == b.asObject();
        default:
            return false;
    }
}

}  // namespace qrn
