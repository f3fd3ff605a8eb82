// Random and mutated hand-off streams: loading must fail or succeed cleanly,
// never crash or leak (run under the sanitizer build as well).
#include "support/Fakes.h"
#include "task/MemMapFile.h"
#include "task/TollivarTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

TEST(Fuzz, LoadFromMemMapSurvivesRandomAndMutatedStreams)
{
    FakeSpooler spooler;
    spooler.printers = {"P1", "P2"};
    CTollivarTask seedTask(&spooler);
    seedTask.AddItem(ITEM_TEXT, RECT{1, 2, 3, 4}, "text 文本", nullptr);
    auto* image = new CSkinImage;
    ASSERT_TRUE(image->Create(5, 4));
    seedTask.AddItem(ITEM_IMAGE, RECT{}, "", image);
    seedTask.NewPage();
    seedTask.m_vecItems[0].m_vecLines = {"text", "文本"};

    const std::string name = "/TollivarTest-fuzz-" + std::to_string(getpid());
    CMemMapFile block(name);
    ASSERT_TRUE(block.Create(CMemMapFile::kDefaultSize));
    // The mapping outlives the name, and no failed assertion leaves a block behind.
    shm_unlink(name.c_str());
    ASSERT_TRUE(seedTask.SaveToMemMap(block));
    uint32_t seedLen;
    std::memcpy(&seedLen, block.View(), 4);
    const std::string seed(reinterpret_cast<const char*>(block.View()) + 4, seedLen);

    std::mt19937 rng(12345);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int runs = 0, loaded = 0;
    while (std::chrono::steady_clock::now() < deadline && runs < 200000) {
        std::string data = seed;
        switch (rng() % 4) {
        case 0:  // flip some bytes
            for (int k = 1 + rng() % 8; k > 0; --k)
                data[rng() % data.size()] = static_cast<char>(rng());
            break;
        case 1:  // plant a large or negative count somewhere
        {
            const uint32_t v = (rng() % 2) ? 0x7FFFFFFFu - (rng() % 16) : 0xFFFFFFFFu - (rng() % 16);
            std::memcpy(&data[(rng() % (data.size() / 4)) * 4], &v, 4);
            break;
        }
        case 2:  // cut it short
            data.resize(rng() % data.size());
            break;
        default:  // pure noise
            data.resize(rng() % 512);
            for (char& c : data)
                c = static_cast<char>(rng());
        }
        const auto n = static_cast<uint32_t>(data.size());
        std::memcpy(block.View(), &n, 4);
        std::memcpy(block.View() + 4, data.data(), data.size());
        CTollivarTask task(&spooler);
        loaded += task.LoadFromMemMap(block) ? 1 : 0;
        ++runs;
    }
    // The mutations must have reached past the first failing read now and then.
    EXPECT_GT(loaded, 0);
    EXPECT_LT(loaded, runs);
}
