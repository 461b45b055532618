// Value: the data that crosses the public API, modelled on Python's own data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qrn {

struct EnumInfo;
class Value;

// Base of every core object that can travel inside a Value (connections, records, and in
// the extension the wrapper around a foreign Python object).
class Object : public std::enable_shared_from_this<Object> {
  public:
    virtual ~Object() = default;
    // Class name as the host shows it, e.g. "_TCPConn".
    virtual std::string typeName() const = 0;
    // Host text renderings; the defaults mimic Python's "<T object at 0x...>".
    virtual std::string repr() const;
    virtual std::string str() const { return repr(); }
    // Plain data behind an opaque handle, if it has any (used by the JSON writer and
    // wherever the core must read data it received from the host). False when the
    // object has no data form.
    virtual bool toData(Value& out) const;
    // Truth value of the object (Python objects decide themselves).
    virtual bool truthy() const { return true; }
};

using ObjectPtr = std::shared_ptr<Object>;

struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
};

// A Python int that does not fit into 64 bits, kept as its decimal text.
struct BigInt {
    std::string digits;
    bool operator==(const BigInt&) const = default;
};

struct EnumMember {
    const EnumInfo* type = nullptr;
    int64_t value = 0;
    bool operator==(const EnumMember&) const = default;
};

using List = std::vector<Value>;

struct Tuple {
    std::vector<Value> items;
};

// Insertion-ordered table with Python key equality (1, 1.0 and True are one key).
class Dict {
  public:
    using Item = std::pair<Value, Value>;
    const std::vector<Item>& items() const { return items_; }
    // Defined below, once Value is complete (a vector of an incomplete type has no size yet).
    std::size_t size() const;
    bool empty() const;
    const Value* find(const Value& key) const;
    Value* find(const Value& key);
    bool contains(const Value& key) const { return find(key) != nullptr; }
    // Replaces the value of an existing key in place (order kept), else appends.
    void set(Value key, Value value);
    // Appends without looking for the key: for keys known to be distinct (those of a host
    // dict), so filling a large table costs no quadratic search.
    void appendDistinct(Value key, Value value);
    bool erase(const Value& key);
    std::vector<Item>::const_iterator begin() const;
    std::vector<Item>::const_iterator end() const;

  private:
    std::vector<Item> items_;
};

class Value {
  public:
    // The enumerators deliberately reuse the type names; -Wshadow would flag List.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Kind { None, Bool, Int, BigInt, Float, Str, Bytes, List, Tuple, Dict, Enum, Object };
#pragma GCC diagnostic pop

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<int64_t>(i)) {}
    Value(long i) : v_(static_cast<int64_t>(i)) {}
    Value(long long i) : v_(static_cast<int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(qrn::Bytes b) : v_(std::move(b)) {}
    Value(qrn::BigInt b) : v_(std::move(b)) {}
    Value(qrn::List l) : v_(std::make_shared<qrn::List>(std::move(l))) {}
    Value(qrn::Tuple t) : v_(std::make_shared<qrn::Tuple>(std::move(t))) {}
    Value(qrn::Dict d) : v_(std::make_shared<qrn::Dict>(std::move(d))) {}
    Value(EnumMember e) : v_(e) {}
    Value(ObjectPtr o) : v_(std::move(o)) {}
    template <class E, class = std::enable_if_t<std::is_enum_v<E>>,
              class = decltype(enumInfoOf(E{}))>
    Value(E e) : v_(EnumMember{enumInfoOf(e), static_cast<int64_t>(e)}) {}

    static Value list(std::initializer_list<Value> items) { return Value(qrn::List(items)); }
    static Value tuple(std::initializer_list<Value> items) {
        return Value(qrn::Tuple{std::vector<Value>(items)});
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNone() const { return kind() == Kind::None; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInt() const { return kind() == Kind::Int; }
    bool isFloat() const { return kind() == Kind::Float; }
    bool isStr() const { return kind() == Kind::Str; }
    bool isBytes() const { return kind() == Kind::Bytes; }
    bool isList() const { return kind() == Kind::List; }
    bool isTuple() const { return kind() == Kind::Tuple; }
    bool isDict() const { return kind() == Kind::Dict; }
    bool isEnum() const { return kind() == Kind::Enum; }
    bool isObject() const { return kind() == Kind::Object; }
    // int, bool or float: what Python accepts as a real number.
    bool isNumber() const { return isInt() || isBool() || isFloat(); }

    // Checked accessors: throw qrn::Error(TypeError) on a wrong kind.
    bool asBool() const;
    int64_t asInt() const;   // bool counts as int, like Python
    double asFloat() const;  // int and bool widen
    const std::string& asStr() const;
    const qrn::Bytes& asBytes() const;
    const qrn::BigInt& asBigInt() const;
    const qrn::List& asList() const;
    qrn::List& asList();
    const qrn::Tuple& asTuple() const;
    const qrn::Dict& asDict() const;
    qrn::Dict& asDict();
    const EnumMember& asEnum() const;
    const ObjectPtr& asObject() const;
    // Elements of a list or tuple.
    const std::vector<Value>& items() const;

    template <class T>
    std::shared_ptr<T> objectAs() const {
        return isObject() ? std::dynamic_pointer_cast<T>(std::get<ObjectPtr>(v_)) : nullptr;
    }

    // Python's == between values (numbers across kinds, containers element-wise,
    // objects by identity).
    friend bool operator==(const Value& a, const Value& b);

  private:
    using Storage =
        std::variant<std::monostate, bool, int64_t, qrn::BigInt, double, std::string, qrn::Bytes,
                     std::shared_ptr<qrn::List>, std::shared_ptr<qrn::Tuple>,
                     std::shared_ptr<qrn::Dict>, EnumMember, ObjectPtr>;
    // Containers are shared between copies; a mutable access copies first when shared.
    template <class T>
    T& mutableBox();
    Storage v_;
};

inline std::size_t Dict::size() const {
    return items_.size();
}
inline bool Dict::empty() const {
    return items_.empty();
}
inline std::vector<Dict::Item>::const_iterator Dict::begin() const {
    return items_.begin();
}
inline std::vector<Dict::Item>::const_iterator Dict::end() const {
    return items_.end();
}

}  // namespace qrn
