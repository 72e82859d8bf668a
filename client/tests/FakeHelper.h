// A scripted stand-in for the helper on a Unix socket in a temporary directory: it accepts
// connections and answers each request with the next scripted action.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Fd.h"
#include "Varlink/FrameReader.h"
#include "Varlink/Varlink.h"

namespace KolvaneClientTest {

// One thread accepts and serves connections one at a time, and the position in the script carries
// over from one to the next. Only requests_ is shared with the test while the thread runs, under
// mutex_.
class FakeHelper {
public:
    // Called with the connection and the request; writes whatever the test wants.
    using Action = std::function<void(int fd, const std::string& request)>;

    // Adds the NUL that ends a Varlink message. To send several messages in one action, put a NUL
    // between them and leave out the last.
    static Action reply(std::string message) {
        return [message](int fd, const std::string&) { writeAll(fd, message + '\0'); };
    }
    static Action closeConnection() {
        // Shuts the socket down without closing the descriptor, which serve() still owns.
        return [](int fd, const std::string&) { ::shutdown(fd, SHUT_RDWR); };
    }

    explicit FakeHelper(std::vector<Action> script) : script_(std::move(script)) {
        char pattern[] = "/tmp/kolvane-client-test.XXXXXX";
        dir_ = ::mkdtemp(pattern);
        path_ = dir_ + "/helper.sock";
        listener_ = Platform::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, path_.size());
        // Reachable by every user: kolvanectl is run as an ordinary user too.
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
            ::chmod(dir_.c_str(), 0755) < 0 || ::chmod(path_.c_str(), 0666) < 0 ||
            ::listen(listener_.get(), 8) < 0) {
            std::abort();
        }
        // Started last, when the socket is listening and the members it uses are set, so a test
        // can connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeHelper() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        // The shutdown above wakes a blocked accept4 but not a recv on an open connection. Declare
        // the client after the helper, so that it is destroyed first and the join can finish.
        thread_.join();
        std::filesystem::remove_all(dir_);
    }

    const std::string& path() const { return path_; }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Repeats partial sends and gives up quietly on an error. MSG_NOSIGNAL matters when the client
    // disconnects in the middle of a reply, as SIGPIPE would end the test process.
    static void writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    void serve() {
        std::size_t next = 0;
        for (;;) {
            Platform::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) return;
            Varlink::FrameReader reader;
            char buffer[65536];
            // When the script is used up the loop ends and the connection goes out of scope, so a
            // further request gets no answer.
            while (next < script_.size()) {
                std::optional<std::string> request = reader.next();
                if (!request) {
                    const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
                    continue;
                }
                {
                    // Recorded before the action runs, so a client that has seen the answer finds
                    // its request in requests(). The lock is released first, as an action may take
                    // long.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(*request);
                }
                script_[next++](connection.get(), *request);
            }
        }
    }

    std::vector<Action> script_;
    std::string dir_;
    std::string path_;
    Platform::Fd listener_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace KolvaneClientTest
