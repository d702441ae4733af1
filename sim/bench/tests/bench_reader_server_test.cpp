// The reader server on the card bench (norix_reader_server --bench): the bench's readers by their
// own names, and a bench card that a connection powered up is saved and let go when that
// connection ends, so that another process has it at once.
#include "platform/pcsc/pcsc.h"
#include "sim/bench/bench_folder.h"
#include "sim/bench/bench_reader_source.h"
#include "sim/readers/reader_server.h"
#include "sim/readers/tests/driver_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace sim::bench {
namespace {

namespace fs = std::filesystem;

TEST(BenchReaderServer, ACardPoweredByAConnectionThatEndsIsSavedAndFreeAtOnce) {
    std::string made = (fs::temp_directory_path() / "norix-bench-server-XXXXXX").string();
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    const BenchFolder bench(made + "/bench");
    bench.EnsureExists();
    // The bench's own provider on this folder, as the program loads it.
    ::setenv("NORIX_SIM_BENCH", bench.Folder().c_str(), 1);
    ::setenv("NORIX_PCSC_PROVIDER", "sim", 1);
    auto source = std::make_shared<BenchReaderSource>(bench.Folder(), platform::PcscApiFromSetting());
    const std::vector<ReaderSlot> slots = bench.Readers();
    ASSERT_EQ(source->ReaderCount(), slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(source->NameOf(i), slots[i].reader);

    ReaderServer server(source);
    const std::size_t contact = bench.FindReader("contact");
    const std::string card = slots[contact].card;
    ASSERT_EQ(card, "keycard-1");
    const CardFileStamp before = StampOfCardFile(bench.CardPath(card));

    const int fd = test_support::Dial(server.SocketPath());
    ASSERT_NE(test_support::PowerUp(fd, static_cast<std::uint8_t>(contact)), 0u);
    EXPECT_THROW(bench.TakeCard(card, 0), CardInUse) << "held while powered";
    ::close(fd);  // gone without a power-down
    ASSERT_TRUE(test_support::ThreadsComeTo(server, 0));
    EXPECT_NO_THROW(bench.TakeCard(card, 0)) << "let go when its connection ended";
    EXPECT_FALSE(StampOfCardFile(bench.CardPath(card)) == before) << "saved when it was let go";

    server.Stop();
    source.reset();
    fs::remove_all(made);
}

}  // namespace
}  // namespace sim::bench
