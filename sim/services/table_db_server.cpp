/*
 * Answers calibration queries over HTTP from tables held in memory, with one thread serving one
 * connection at a time. serve() first brings the listening socket in line with the current fault,
 * then accepts a client; handle() reads and logs the request, takes the fault for it and sends
 * what answer() returns. Tables, log and fault settings are shared with the calling threads under
 * mu_, and the condition variable wakes waits when the listener or the stop flag changes. Tables
 * and faults may be set before start() or while the server runs.
 */
#include "sim/services/table_db_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/errors.h"
#include "core/pycompat.h"
#include "tables/calibration_parser.h"

namespace qrn::sim {

namespace {

using Clock = std::chrono::steady_clock;

std::string jsonStr(std::string_view s) {
    return py::jsonDumps(Value(s));
}

// The message goes through the JSON writer because it can contain text taken from the request,
// such as a category name with quotes in it.
std::string errorBody(int code, const std::string& msg) {
    return "{\"code\": " + std::to_string(code) + ", \"message\": " + jsonStr(msg) + "}";
}

// Repeats until all bytes are handed over, as send() may accept only part of them. MSG_NOSIGNAL
// keeps a client that has gone from raising SIGPIPE.
bool sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The address is checked once here, and openListener() relies on that when it converts the same
// text again without testing the result. Anything outside 127.x.y.z throws before a socket exists.
TableDbServer::TableDbServer(std::string address, int port)
    : address_(std::move(address)), port_(port) {
    in_addr a{};
    if (inet_pton(AF_INET, address_.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        throw std::invalid_argument("the table-database stand-in listens on loopback only");
}

TableDbServer::~TableDbServer() {
    stop();
}

std::string TableDbServer::baseUrl() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/api/db";
}

// Called by start() before the thread exists and later by serve() when a refusal ends. It throws
// on failure and leaves listenFd_ unchanged.
void TableDbServer::openListener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + address_ + ":" + std::to_string(port_));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // The chosen port is kept, so a listener reopened after Fault::Refuse or a restart asks for
    // the same number and the URL clients hold stays valid.
    port_ = ntohs(sa.sin_port);
    listenFd_ = fd;
}

void TableDbServer::closeListener() {
    // The exchange hands the descriptor to one caller and leaves -1, so a repeated call closes
    // nothing.
    int fd = listenFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// The listener is opened in the calling thread, so a bind failure reaches the caller and port() is
// final before clients are told the URL.
void TableDbServer::start() {
    if (thread_.joinable()) return;
    stop_ = false;
    openListener();
    thread_ = std::thread([this] { serve(); });
}

// stop_ is set under mu_ so that handle(), while waiting out a slow reply, cannot test the flag
// and then miss the wake-up. The join comes before closeListener() because serve() uses the
// descriptor until it returns.
void TableDbServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    closeListener();
}

// The frequency is stored as a double, so an integer 28 and a float 28.0 name the same table.
// Adding a second table for the same pair makes it the one that queries see, since the lookup
// keeps the last match.
void TableDbServer::addTable(const std::string& sn, const Value& freq, tables::CaliMapPtr table) {
    std::lock_guard<std::mutex> lock(mu_);
    tables_.push_back(Entry{sn, freq.asFloat(), std::move(table)});
}

// Parsing runs without the lock and throws on a bad text before anything is added, so a failed
// call leaves the served tables as they were.
void TableDbServer::addCsv(const std::string& sn, const Value& freq, const std::string& csv,
                           int boards, int icsPerBoard, int channelsPerIc) {
    auto table = std::make_shared<tables::CaliMap>();
    tables::CaliParseContext ctx;
    ctx.sn = sn;
    ctx.freq = freq;
    ctx.numBoard = boards;
    ctx.numIcPerBoard = icsPerBoard;
    ctx.numChannelPerIc = channelsPerIc;
    RetType r = tables::parseCaliCsv(csv, *table, ctx);
    if (!r.isOk()) throw std::runtime_error("calibration text does not parse: " + r.str());
    addTable(sn, freq, std::move(table));
}

void TableDbServer::clearTables() {
    std::lock_guard<std::mutex> lock(mu_);
    tables_.clear();
}

void TableDbServer::setFault(Fault f, int times) {
    std::unique_lock<std::mutex> lock(mu_);
    fault_ = f;
    faultTimes_ = times;
    // Before start() there is no thread to wait for; serve() applies the stored fault on its first
    // round.
    if (!thread_.joinable()) return;
    // Refusing means nobody listens on the port. The serving thread owns the listener, so
    // wait (bounded) until it has followed.
    bool listen = f != Fault::Refuse;
    cv_.notify_all();
    // Waiting releases mu_, which serve() needs to open or close the socket. For faults other than
    // Refuse the listener is normally open already and the wait ends at once.
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return (listenFd_ >= 0) == listen; });
}

void TableDbServer::setSlowDelay(double seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    slowDelay_ = seconds;
}

void TableDbServer::setErrorReply(int code, std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    errorCode_ = code;
    errorMessage_ = std::move(message);
}

void TableDbServer::setRawBody(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    rawBody_ = std::move(body);
}

std::vector<TableDbServer::Request> TableDbServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void TableDbServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
}

// Called once for each complete request. With times = 2 the first call returns the fault and
// leaves 1, the second returns it and resets to None, and the third returns None. A negative count
// is never decremented, so the fault stays until it is changed.
TableDbServer::Fault TableDbServer::takeFault() {
    std::lock_guard<std::mutex> lock(mu_);
    Fault f = fault_;
    if (faultTimes_ > 0 && --faultTimes_ == 0) fault_ = Fault::None;
    return f;
}

void TableDbServer::serve() {
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            bool listen = fault_ != Fault::Refuse;
            // Compares the wanted state with the actual one, so the socket is touched only on a
            // change. While the thread runs, this is the only place that opens or closes it, which
            // is why the poll below cannot meet a descriptor closed elsewhere.
            if (listen != (listenFd_ >= 0)) {
                try {
                    if (listen)
                        openListener();
                    else
                        closeListener();
                } catch (const std::exception&) {
                    // The port may be briefly busy; try again on the next round.
                }
                // Sent even when opening failed; setFault() tests the descriptor again and goes on
                // waiting.
                cv_.notify_all();
            }
        }
        int fd = listenFd_;
        if (fd < 0) {
            std::unique_lock<std::mutex> lock(mu_);
            // Needs no predicate: an early wake-up merely leads to another round, where the stop
            // flag and fault are read afresh.
            cv_.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // The 20 ms limit lets the loop return to the fault check, so a switch to Refuse takes
        // effect soon even when no client connects.
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        handle(c);
        ::close(c);
    }
}

void TableDbServer::handle(int fd) {
    // Read the head, then the body by its length; every wait is bounded.
    std::string data;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    std::size_t headEnd = std::string::npos, bodyLen = 0;
    Request req;
    bool expectContinue = false, sentContinue = false;
    while (Clock::now() < deadline && !stop_) {
        // The four extra bytes are the blank line that ends the head. With headEnd = 100 and a
        // length of 20 the request is complete at 124 bytes; without a Content-Length it is
        // complete as soon as the head is.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLen) break;
        // A client that sent "Expect" may hold back its body until it gets this interim reply. The
        // test above comes first, so none is sent when the body arrived with the head.
        if (headEnd != std::string::npos && expectContinue && !sentContinue) {
            sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            sentContinue = true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
        // The head is parsed once, when its end first shows up. The search covers everything
        // received so far, so an end mark split across two reads is still found.
        if (headEnd == std::string::npos &&
            (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::string head = data.substr(0, headEnd);
            std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
            if (sp1 == std::string::npos || sp2 == std::string::npos) return;
            req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t lineStart = head.find("\r\n");
            // Each pass takes the text between two line ends, starting after the request line. The
            // last header has no line end of its own because head stops before the blank line, so
            // its next is npos and the loop finishes.
            while (lineStart != std::string::npos) {
                std::size_t next = head.find("\r\n", lineStart + 2);
                std::string line =
                    head.substr(lineStart + 2, next == std::string::npos ? std::string::npos
                                                                         : next - lineStart - 2);
                std::size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    // HTTP header names are case-insensitive, so they are lowered before
                    // comparing; values keep their case.
                    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                    if (name == "content-length") {
                        // A length that does not read, or past 64 MB, ends the exchange.
                        auto r =
                            std::from_chars(value.data(), value.data() + value.size(), bodyLen);
                        if (r.ec != std::errc() || bodyLen > (64u << 20)) return;
                    }
                    if (name == "content-type") req.contentType = value;
                    if (name == "authorization") req.authorization = value;
                    if (name == "expect") expectContinue = true;
                }
                lineStart = next;
            }
        }
    }
    // The deadline, a stop or an endless head can leave the request incomplete. It is then dropped
    // with no reply, no log entry and no fault used up.
    if (headEnd == std::string::npos || data.size() < headEnd + 4 + bodyLen) return;
    req.body = data.substr(headEnd + 4, bodyLen);
    // /api/db/<table>/table/<command>
    std::string rest = req.path;
    const std::string root = "/api/db/";
    // "/api/db/calibration/table/getData" gives table "calibration" and command "getData"; 7 is
    // the length of "/table/". A path of another shape leaves both empty, and answer() turns that
    // into a 404 unless a fault supplies the body.
    if (rest.rfind(root, 0) == 0) {
        rest = rest.substr(root.size());
        std::size_t slash = rest.find("/table/");
        if (slash != std::string::npos) {
            req.table = rest.substr(0, slash);
            req.command = rest.substr(slash + 7);
        }
    }
    {
        // Logged before the fault is applied, so requests that get a broken or late reply are also
        // counted, and a slow one is visible while it is still pending.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
    }
    Fault fault = takeFault();
    if (fault == Fault::Slow) {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate looks only at stop_, so notifications from setFault() do not shorten the
        // delay, but stop() does. The wait releases mu_, which keeps the setters usable meanwhile.
        cv_.wait_for(lock, std::chrono::duration<double>(slowDelay_),
                     [this] { return stop_.load(); });
    }
    auto [status, body] = answer(req, fault);
    std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    std::string resp = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                       (fault == Fault::NotJson ? "Content-Type: text/html\r\n"
                                                : "Content-Type: application/json\r\n") +
                       "Content-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    // The result is ignored because the client may have given up during a slow reply, and there is
    // nobody left to tell.
    sendAll(fd, resp);
    ::shutdown(fd, SHUT_WR);
}

// The caller must hold mu_, since tables_ is read here without locking. ok becomes true only at
// the end; otherwise the returned text is a complete error body that the caller sends as it
// stands.
std::string TableDbServer::answerQuery(const Value& payload, bool& ok) const {
    ok = false;
    if (!payload.isDict()) return errorBody(400, "payload is not an object");
    const Dict& d = payload.asDict();
    const Value* sn = d.find(Value("sn"));
    const Value* freq = d.find(Value("frequency"));
    const Value* category = d.find(Value("category"));
    const Value* query = d.find(Value("query"));
    if (!sn || !sn->isStr() || !freq || !freq->isNumber() || !category || !category->isStr() ||
        !query || !query->isList())
        return errorBody(400, "payload lacks sn, frequency, category or query");
    tables::CaliMapPtr table;
    // The loop does not stop at a match, so the newest table for the pair wins. Frequencies must
    // be exactly equal as doubles.
    for (const auto& e : tables_)
        if (e.sn == sn->asStr() && e.freq == freq->asFloat()) table = e.table;
    if (!table)
        return errorBody(
            2, "no calibration table for " + sn->asStr() + " at " + py::str(*freq) + " GHz");
    // root and the pointers derived from it do not own anything; the local table pointer keeps the
    // map they point into.
    const tables::CaliMap* root = table.get();
    // "GENERAL" means the top level of the table, while any other category must name a nested map
    // there.
    if (category->asStr() != "GENERAL") {
        const tables::CaliItem* c = table->find(category->asStr());
        if (!c || !c->isMap()) return errorBody(3, "unknown category " + category->asStr());
        root = c->map.get();
    }
    std::string out = "{";
    bool first = true;
    for (const Value& q : query->asList()) {
        if (!q.isStr()) continue;
        const std::string& path = q.asStr();
        const tables::CaliItem* it = nullptr;
        const tables::CaliMap* cur = root;
        std::size_t start = 0;
        // Walks one dotted segment at a time. For "a.b" the first pass finds "a" and moves into
        // its map with start = 2; the second finds no further dot and stops with the item "b".
        while (cur) {
            std::size_t dot = path.find('.', start);
            it = cur->find(std::string_view(path).substr(
                start, dot == std::string::npos ? std::string::npos : dot - start));
            if (!it || dot == std::string::npos) break;
            cur = it->isMap() ? it->map.get() : nullptr;
            // Segments remain but the item is not a map, so it is cleared; otherwise "a.b" would
            // return the value of "a" when "a" is a plain value.
            if (!cur) it = nullptr;
            start = dot + 1;
        }
        if (!it) continue;  // a path the table lacks is left out
        if (!first) out += ", ";
        first = false;
        out += jsonStr(path) + ": " + tables::toJson(*it, -1);
    }
    out += "}";
    ok = true;
    return out;
}

// Fixed-body faults return before the request is examined, so they apply even to unknown paths and
// bad JSON. Those cases lock mu_ in their own scope because the mutex is not recursive and the
// query part locks it again later.
std::pair<int, std::string> TableDbServer::answer(const Request& req, Fault fault) {
    switch (fault) {
        case Fault::NotJson:
            return {200, "<html><body>Bad gateway</body></html>"};
        case Fault::JsonText:
            return {200, "\"service unavailable\""};
        case Fault::EmptyBody:
            return {200, ""};
        case Fault::RawBody: {
            std::lock_guard<std::mutex> lock(mu_);
            return {200, rawBody_};
        }
        case Fault::ErrorCode: {
            std::lock_guard<std::mutex> lock(mu_);
            return {200, errorBody(errorCode_, errorMessage_)};
        }
        default:
            break;
    }
    // Only the status changes for Status500; the body is built as usual. Unknown paths or commands
    // and unreadable JSON keep their own 404 or 400.
    const int okStatus = fault == Fault::Status500 ? 500 : 200;
    if (req.table != "calibration") return {404, errorBody(404, "unknown table or path")};
    Value payload;
    try {
        payload = py::jsonLoads(req.body);
    } catch (const Error& e) {
        return {400, errorBody(400, std::string("bad JSON: ") + e.what())};
    }
    // Held until the reply is built, as answerQuery() requires, so all parts of a combined reply
    // come from the same set of tables.
    std::lock_guard<std::mutex> lock(mu_);
    if (req.command == "getData") {
        bool ok;
        std::string data = answerQuery(payload, ok);
        // A failed query still goes out with HTTP 200 by default; the client sees the failure in
        // the "code" field of the body.
        if (!ok) return {okStatus, data};
        return {okStatus, "{\"code\": 0, \"data\": " + data + "}"};
    }
    if (req.command == "getMultiData") {
        if (!payload.isDict()) return {okStatus, errorBody(400, "payload is not an object")};
        std::vector<std::string> parts;
        // Each key labels one query, and the answer carries the same label. The first query that
        // fails replaces the whole reply with its error, so no partial results are sent.
        for (const auto& [k, q] : payload.asDict()) {
            bool ok;
            std::string data = answerQuery(q, ok);
            if (!ok) return {okStatus, data};
            parts.push_back(jsonStr(py::str(k)) + ": " + data);
        }
        // Parts are reversed as finished "key: value" texts, so each answer stays with its own
        // key.
        if (fault == Fault::ReorderKeys) std::reverse(parts.begin(), parts.end());
        std::string out = "{\"code\": 0, \"data\": {";
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
        return {okStatus, out + "}}"};
    }
    // The payload must be valid JSON, but it is only acknowledged: the served tables do not
    // change.
    if (req.command == "setData") return {okStatus, "{\"code\": 0, \"data\": null}"};
    // "get" and "List" take 7 characters, so a longer command has a non-empty name between them:
    // "getFreqList" has 11 and yields the 4 characters "Freq". Plain "getList" falls through to
    // the 404.
    if (req.command.size() > 7 && req.command.rfind("get", 0) == 0 &&
        req.command.compare(req.command.size() - 4, 4, "List") == 0) {
        std::string name = req.command.substr(3, req.command.size() - 7);
        const Value* sn = payload.isDict() ? payload.asDict().find(Value("sn")) : nullptr;
        if (name != "Freq" || !sn || !sn->isStr())
            return {okStatus, errorBody(4, "unknown list " + name)};
        std::vector<double> freqs;
        // A serial number with no tables yields an empty list with code 0, unlike getData, which
        // reports an error. Sorting makes the order independent of how the tables were added.
        for (const auto& e : tables_)
            if (e.sn == sn->asStr()) freqs.push_back(e.freq);
        std::sort(freqs.begin(), freqs.end());
        std::string out = "{\"code\": 0, \"data\": [";
        for (std::size_t i = 0; i < freqs.size(); ++i)
            out += (i ? ", " : "") + py::floatRepr(freqs[i]);
        return {okStatus, out + "]}"};
    }
    return {404, errorBody(404, "unknown command " + req.command)};
}

}  // namespace qrn::sim
