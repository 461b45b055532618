// The TFTP client against the simulated server, fault by fault.
#include <gtest/gtest.h>

#include "dfu/crypto.h"
#include "dfu/tftp_client.h"
#include "sim/services/dfu_device.h"
#include "sim/services/tftp_server.h"
#include "sim/transports/loopback.h"

using namespace qrn::dfu;
using qrn::sim::TftpServer;

namespace {

// A simulated server that is already running once constructed. Port 0 lets the system pick a free
// port, so tests do not collide; request() reads the real one back from the server. The packet
// timeout is set before the start and is shorter than the client's default of one second.
struct Server {
    TftpServer server;
    explicit Server(const std::string& addr = "127.0.0.1") : server(addr, 0) {
        server.setPacketTimeout(0.3);
        server.start();
    }
};

// The order of the options matters: other tests overwrite them by index, 0 for the block size, 1
// for the total size and 2 for the digest. Size and digest are computed from the data, so a
// request is consistent unless a test changes it.
TftpWrite request(const TftpServer& s, const std::string& data, double timeout = 1.0) {
    TftpWrite w;
    w.host = s.address();
    w.port = s.port();
    w.filename = "hello.txt";
    w.options = {{"blksize", "512"}, {"tsize", std::to_string(data.size())}, {"md5", md5Hex(data)}};
    w.timeout = timeout;
    return w;
}

std::string payload(std::size_t n) {
    return qrn::sim::DfuDevice::image("9.9.9", n);
}

}  // namespace

TEST(DfuTftp, WriteRequestBytesAndData) {
    Server s;
    const std::string data = payload(1300);
    TftpStats st = tftpWrite(request(s.server, data), data);
    EXPECT_TRUE(st.optionsAcknowledged);
    // 1300 bytes make two full blocks of 512 and a last one of 276.
    EXPECT_EQ(st.blocks, 3u);
    ASSERT_TRUE(s.server.waitForUploads(1));
    auto u = s.server.uploads().at(0);
    // The length is given explicitly because the opcode starts with a zero byte, which would
    // otherwise end the literal at once and leave an empty string.
    std::string expect("\0\2", 2);
    for (const std::string& f : {std::string("hello.txt"), std::string("octet"),
                                 std::string("blksize"), std::string("512"), std::string("tsize"),
                                 std::string("1300"), std::string("md5"), md5Hex(data)}) {
        expect += f;
        expect.push_back('\0');
    }
    EXPECT_EQ(u.request, expect);
    EXPECT_EQ(u.data, data);
    EXPECT_TRUE(u.complete);
}

// A TFTP receiver recognises the end by a block shorter than the block size. 1024 bytes fill two
// blocks exactly, so a third, empty one has to follow or the server would keep waiting.
TEST(DfuTftp, ExactMultipleOfTheBlockEndsWithAnEmptyBlock) {
    Server s;
    const std::string data = payload(1024);
    TftpStats st = tftpWrite(request(s.server, data), data);
    EXPECT_EQ(st.blocks, 3u);
    ASSERT_TRUE(s.server.waitForUploads(1));
    EXPECT_EQ(s.server.uploads().at(0).data, data);
}

// 2000 bytes take four blocks, so a fault at block 1 or 2 strikes with data still to be sent, and
// the client has to carry on correctly afterwards.
TEST(DfuTftp, FaultsTheClientSurvives) {
    struct Case {
        const char* name;
        TftpServer::Fault fault;
        int block;
    };
    for (const Case& c : {Case{"ack 0 for the options", TftpServer::Fault::Ack0, 1},
                          Case{"lost ack", TftpServer::Fault::LoseAck, 2},
                          Case{"duplicate ack", TftpServer::Fault::DuplicateAck, 1},
                          Case{"foreign transfer id", TftpServer::Fault::ForeignTid, 2}}) {
        // A fresh server for each case keeps the fault and the upload list from carrying over, so
        // the first upload belongs to this case.
        Server s;
        s.server.setFault(c.fault, c.block);
        const std::string data = payload(2000);
        TftpStats st;
        ASSERT_NO_THROW(st = tftpWrite(request(s.server, data, 1.0), data)) << c.name;
        ASSERT_TRUE(s.server.waitForUploads(1)) << c.name;
        auto u = s.server.uploads().at(0);
        EXPECT_EQ(u.data, data) << c.name;
        EXPECT_TRUE(u.complete) << c.name;
        // Acknowledging block 0 instead of the options means the server took none of them. The
        // transfer still fits because the TFTP default block size is the 512 that was requested.
        if (c.fault == TftpServer::Fault::Ack0) {
            EXPECT_FALSE(st.optionsAcknowledged);
        }
        if (c.fault == TftpServer::Fault::LoseAck) {
            EXPECT_EQ(st.resends, 1u);
        }
        // A duplicate ACK must not trigger a resend (it would double every later block).
        if (c.fault == TftpServer::Fault::DuplicateAck) {
            EXPECT_EQ(st.resends, 0u);
        }
        // A packet from another port is answered with an error to that sender, and the running
        // transfer goes on.
        if (c.fault == TftpServer::Fault::ForeignTid) {
            EXPECT_EQ(u.foreignErrors, 1);
        }
    }
}

// Where the server just falls silent there is no error code to pass on, so -1 is expected; the
// other cases expect a code of zero or above.
TEST(DfuTftp, FailuresAreTftpErrors) {
    struct Case {
        const char* name;
        TftpServer::Fault fault;
        bool corrupt;  // the md5 option does not match the data
        bool wrongSize;
        int code;
    };
    for (const Case& c : {Case{"silent", TftpServer::Fault::Silent, false, false, -1},
                          Case{"error reply", TftpServer::Fault::ErrorReply, false, false, 2},
                          Case{"stops answering", TftpServer::Fault::StopAfter, false, false, -1},
                          Case{"error midway", TftpServer::Fault::ErrorAfter, false, false, 3},
                          Case{"md5 mismatch", TftpServer::Fault::None, true, false, 0},
                          Case{"size mismatch", TftpServer::Fault::None, false, true, 0}}) {
        Server s;
        s.server.setFault(c.fault, 1);
        const std::string data = payload(1500);
        TftpWrite w = request(s.server, data, 0.4);
        // Only the announced digest or size is altered, not the data, so the mismatch shows up
        // when the server compares the two.
        if (c.corrupt) w.options[2].second = md5Hex("other");
        if (c.wrongSize) w.options[1].second = "1499";
        try {
            tftpWrite(w, data);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const TftpError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
        }
    }
}

TEST(DfuTftp, NobodyListening) {
    // A port nobody serves: ICMP unreachable or silence, both a TftpError, bounded.
    TftpWrite w;
    w.host = "127.0.0.1";
    w.port = 9;  // discard; nobody serves TFTP there
    w.filename = "hello.txt";
    w.timeout = 0.3;
    EXPECT_THROW(tftpWrite(w, "abc"), TftpError);
}

TEST(DfuTftp, BlockNumbersRollOver) {
    Server s;
    // Small blocks, so 65536 blocks stay a small image.
    const std::string data = payload(8 * 65536 + 100);
    TftpWrite w = request(s.server, data, 2.0);
    w.options[0].second = "8";
    TftpStats st = tftpWrite(w, data);
    EXPECT_EQ(st.blockSize, 8);
    // Block numbers have 16 bits and wrap after 65535. The first 65536 blocks carry eight bytes
    // each; the remaining 100 bytes need twelve full blocks and one of four bytes, which also ends
    // the transfer.
    EXPECT_EQ(st.blocks, 65536u + 13u);
    ASSERT_TRUE(s.server.waitForUploads(1, 10));
    EXPECT_EQ(s.server.uploads().at(0).data, data);
}
