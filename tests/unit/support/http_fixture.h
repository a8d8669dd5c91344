// Test support: a scripted HTTP server on 127.0.0.1 speaking whatever a test tells it, per path,
// plus the two ways a peer can fail below HTTP: nobody listening, and a listener that accepts
// connections and never answers.
//
//   ScriptedHttpServer srv;                        // free port, own thread, stopped at scope end
//   srv.reply("p2ptask/register", {200, R"({"code":1,"data":{"task_id":"t1"}})"});
//   srv.on("p2ptask/query", [](const std::string& body) { return HttpReply{200, "..."}; });
//   g_p2p_server_port = srv.port();
//   ... srv.bodies("p2ptask/register") ...
//
// Paths are those after the API base "/api/v1/ostfget/"; an unscripted path answers 404. Link
// the test binary with cpp-httplib.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

struct HttpReply {
    int status = 200;
    std::string body;
    int delay_ms = 0;  // the reply is held back this long
};

class ScriptedHttpServer {
public:
    typedef std::function<HttpReply(const std::string& body)> Handler;
    static constexpr const char* BASE = "/api/v1/ostfget/";

    ScriptedHttpServer()
    {
        svr_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        // bind_to_any_port already listens, so requests may come at once; but a stop() before
        // the thread runs would be lost and the thread would serve forever.
        for (int i = 0; i < 2000 && !svr_.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedHttpServer()
    {
        svr_.stop();
        if (thread_.joinable()) thread_.join();
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }

    void on(const std::string& path, Handler h)
    {
        std::lock_guard<std::mutex> lock(mu_);
        handlers_[path] = std::move(h);
    }
    void reply(const std::string& path, HttpReply r)
    {
        on(path, [r](const std::string&) { return r; });
    }
    // Request bodies received on `path`, oldest first.
    std::vector<std::string> bodies(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const auto& r : requests_)
            if (r.path == path) out.push_back(r.body);
        return out;
    }
    size_t count(const std::string& path) const { return bodies(path).size(); }
    // The Cookie header of each request on `path` ("" when it had none), oldest first.
    std::vector<std::string> cookies(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const auto& r : requests_)
            if (r.path == path) out.push_back(r.cookie);
        return out;
    }
    void clear_requests()
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.clear();
    }

private:
    void serve(const httplib::Request& req, httplib::Response& res)
    {
        std::string path = req.path;
        if (path.rfind(BASE, 0) == 0) path = path.substr(strlen(BASE));
        Handler h;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back({path, req.body, req.get_header_value("Cookie")});
            auto it = handlers_.find(path);
            if (it != handlers_.end()) h = it->second;
        }
        HttpReply r = h ? h(req.body) : HttpReply{404, "not found"};
        if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        res.status = r.status;
        res.set_content(r.body, "application/json");
    }

    httplib::Server svr_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mu_;
    std::map<std::string, Handler> handlers_;
    struct Received {
        std::string path, body, cookie;
    };
    std::vector<Received> requests_;
};

// A listener that never accepts: the kernel completes every connection into its backlog, the
// request is sent, and no answer ever comes.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 64) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentListener()
    {
        if (fd_ >= 0) close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};
