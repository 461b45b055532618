/*
 * Builds a query from a template and a key, posts it through the client and turns the reply into a
 * result or a TableDBError. Queries held back gather under numbered keys until one is sent with
 * applySetting; that one joins them in a single combined request, and the numbers put the answers
 * back in call order. The setters change the template, so they affect later payloads but not
 * queries already held back.
 */
#include "db/table_db.h"

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::db {

void malformedReply(const std::string& what) {
    throw TableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed table database reply: " + what);
}

TableDB::TableDB(std::string tableName, Dict temp) : db_(tableName), template_(std::move(temp)) {}

RetType TableDB::setFreq(const Value& freq) {
    template_.set(Value("frequency"), freq);
    return RetType();
}

RetType TableDB::setAAKitName(const std::string& name) {
    template_.set(Value("AAKIT_NAME"), Value(name));
    return RetType();
}

RetType TableDB::getTableList(const std::string& name) {
    return returnDB(db_.queryDB(Value(template_), "get" + name + "List"), false);
}

namespace {
std::string joinPath(const std::vector<Value>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].isStr())
            throw Error(Error::Kind::TypeError, "sequence item " + std::to_string(i) +
                                                    ": expected str instance, " +
                                                    py::typeName(parts[i]) + " found");
        if (i) out += '.';
        out += parts[i].asStr();
    }
    return out;
}
}  // namespace

// Makes the paths by the shape of the key: "a" gives ["a"], ["a", "b"] gives ["a.b"], and [["a",
// "b"], ["c"]] gives ["a.b", "c"]. An empty list gives no paths.
Value TableDB::payload(const Value& key, const std::string& category) const {
    List paths;
    if (key.isList() || key.isTuple()) {
        const auto& items = key.items();
        for (const auto& e : items) {
            if (e.isList() || e.isTuple()) {
                paths.emplace_back(joinPath(e.items()));
            } else {
                // A text item means the whole list is one path, so the loop ends here; after an
                // earlier nested list, joinPath() raises TypeError for that list.
                paths.emplace_back(joinPath(items));
                break;
            }
        }
    } else {
        paths.push_back(key);
    }
    // A copy: setting category and query leaves the template as it was.
    Dict p = template_;
    p.set(Value("category"), Value(category));
    p.set(Value("query"), Value(std::move(paths)));
    return Value(std::move(p));
}

RetType TableDB::query(const Value& key, const std::string& category, bool applySetting) {
    Value p = payload(key, category);
    std::size_t count = unsent_.size();
    if (!applySetting) {
        unsent_.set(Value("query-" + std::to_string(count)), p);
        return RetType();
    }
    logger_.debug("[Query]: %s", {p});
    if (count == 0) {
        bool onePath = p.asDict().find(Value("query"))->asList().size() == 1;
        return returnDB(db_.queryDB(p), onePath);
    }
    // The sending query takes the last number: with two held back it is query-2, and its answer
    // lands in slots[2].
    unsent_.set(Value("query-" + std::to_string(count)), p);
    // Whatever happens, the held-back queries are spent: a failed batch must not ride
    // along with the next unrelated query.
    Dict batch = std::move(unsent_);
    unsent_ = Dict();
    RetType r = returnDB(db_.queryDB(Value(batch), "getMultiData"), false);
    if (!r.data.isDict())
        malformedReply("combined answers are a " + py::typeName(r.data) + ", not a map");
    const Dict& answers = r.data.asDict();
    if (answers.size() != batch.size())
        malformedReply("combined reply holds " + std::to_string(answers.size()) + " answers for " +
                       std::to_string(batch.size()) + " queries");
    List slots(answers.size());
    std::vector<bool> filled(answers.size(), false);
    for (const auto& [k, v] : answers) {
        std::optional<int64_t> n;
        if (k.isStr() && k.asStr().rfind("query-", 0) == 0) n = py::parseInt(k.asStr().substr(6));
        // The counts already match, so rejecting repeats and numbers out of range leaves no slot
        // unfilled.
        if (!n || *n < 0 || static_cast<std::size_t>(*n) >= slots.size() || filled[*n])
            malformedReply("unexpected key in combined reply: " + py::repr(k));
        slots[*n] = v;
        filled[*n] = true;
    }
    return RetType::ok(Value(std::move(slots)));
}

RetType TableDB::returnDB(const DBReply& reply, bool unwrapOneKey) const {
    // Tested first because an oversized reply also has ok false and would otherwise be reported as
    // a connection error.
    if (reply.tooLarge) malformedReply(reply.error);
    if (!reply.ok || reply.value.isStr())
        throw TableDBError(RetCode::ERROR_DB_SERVER, "DB server connection error");
    if (!reply.value.isDict())
        malformedReply("a JSON " + py::typeName(reply.value) + ", not an object");
    const Dict& d = reply.value.asDict();
    const Value* code = d.find(Value("code"));
    if (!code) malformedReply("no 'code'");
    if (*code == Value(0)) {
        const Value* data = d.find(Value("data"));
        if (!data) malformedReply("'code' 0 without 'data'");
        // {"k": 5} becomes 5 here; empty data or data with several keys go back whole.
        if (unwrapOneKey && data->isDict() && data->asDict().size() == 1)
            return RetType::ok(data->asDict().items().front().second);
        return RetType::ok(*data);
    }
    const Value* msg = d.find(Value("message"));
    if (!msg) malformedReply("'code' " + py::repr(*code) + " without 'message'");
    throw TableDBError(RetCode::ERROR_DB_FEEDBACK, py::str(*msg));
}

}  // namespace qrn::db
