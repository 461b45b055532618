// Stand-in for the table-database service: a small HTTP/1.1 server on loopback that
// answers the calibration queries (getData, getMultiData, get<Name>List, setData) from
// calibration tables, records every request and injects faults.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/value.h"
#include "tables/calibration_table.h"

namespace qrn::sim {

class TableDbServer {
  public:
    struct Request {
        std::string path;     // e.g. "/api/db/calibration/table/getData"
        std::string table;    // "calibration"
        std::string command;  // "getData"
        std::string contentType;
        std::string authorization;  // "" when the request carried none
        std::string body;
    };
    enum class Fault {
        None,
        Refuse,       // the port refuses connections (until cleared)
        Slow,         // the reply comes after slowDelay seconds
        NotJson,      // an HTML body with status 200
        JsonText,     // a JSON string as the body
        ErrorCode,    // {"code": errorCode, "message": errorMessage}
        ReorderKeys,  // combined replies list their keys in reverse order
        Status500,    // the normal JSON body with status 500
        EmptyBody,    // status 200, no body
        RawBody,      // status 200, the body set by setRawBody
    };

    // Listens on 127.0.0.1 (a loopback address only); port 0 picks a free one.
    explicit TableDbServer(std::string address = "127.0.0.1", int port = 0);
    ~TableDbServer();
    TableDbServer(const TableDbServer&) = delete;
    TableDbServer& operator=(const TableDbServer&) = delete;

    void start();
    void stop();
    int port() const { return port_; }
    const std::string& address() const { return address_; }
    // The base address clients take from MONGO_DB_API_URL.
    std::string baseUrl() const;

    // Serves `table` for (sn, frequency); frequencies compare as numbers.
    void addTable(const std::string& sn, const Value& freq, tables::CaliMapPtr table);
    // Parses a calibration file's text (the same text the files hold) for a layout.
    void addCsv(const std::string& sn, const Value& freq, const std::string& csv, int boards,
                int icsPerBoard, int channelsPerIc);
    void clearTables();

    // `times` < 0: until changed; otherwise for the next `times` requests.
    void setFault(Fault f, int times = -1);
    void setSlowDelay(double seconds);
    void setErrorReply(int code, std::string message);
    void setRawBody(std::string body);

    std::vector<Request> requests() const;
    void clearRequests();

  private:
    struct Entry {
        std::string sn;
        double freq;
        tables::CaliMapPtr table;
    };
    void openListener();
    void closeListener();
    void serve();
    void handle(int fd);
    // Status and body for one request.
    std::pair<int, std::string> answer(const Request& req, Fault fault);
    std::string answerQuery(const Value& payload, bool& ok) const;
    Fault takeFault();

    std::string address_;
    int port_;
    std::atomic<int> listenFd_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> tables_;
    std::vector<Request> requests_;
    Fault fault_ = Fault::None;
    int faultTimes_ = -1;
    double slowDelay_ = 1.0;
    int errorCode_ = 3;
    std::string errorMessage_ = "query failed";
    std::string rawBody_;
};

}  // namespace qrn::sim
