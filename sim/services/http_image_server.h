// A small HTTP/1.1 server on a loopback address that serves firmware images by path,
// with redirects and error statuses, and records the paths asked for.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrn::sim {

class HttpImageServer {
  public:
    // An empty address picks a free 127.x.y.z; port 0 picks a free port.
    explicit HttpImageServer(std::string address = "", int port = 0);
    ~HttpImageServer();
    HttpImageServer(const HttpImageServer&) = delete;
    HttpImageServer& operator=(const HttpImageServer&) = delete;

    void start();
    void stop();
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const;  // "http://address:port" + path

    void serve(const std::string& path, std::string body, int status = 200);
    void redirect(const std::string& path, const std::string& location, int status = 302);
    // Seconds before each answer (to make the client's time-out fire).
    void setDelay(double seconds);
    std::vector<std::string> requests() const;

  private:
    struct Entry {
        int status = 200;
        std::string body, location;
    };
    void run();
    void answer(int fd);

    std::string address_;
    int port_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    std::vector<std::string> requests_;
    double delay_ = 0;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace qrn::sim
