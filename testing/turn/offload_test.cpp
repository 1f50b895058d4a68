#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "turn/offload.hpp"

#include "../common/temp_dir.hpp"

using namespace orv::turn;
namespace fs = std::filesystem;

namespace {
using orv::testing::TempDir;
}  // namespace

TEST(Offload, Thresholds) {
  TempDir dir;
  const std::optional<std::string> wd = dir.path().string();
  const std::string five_k(5000, 'a');
  EXPECT_EQ(offload_tool_output(wd, "t", "c", five_k), five_k);
  const std::string big = std::string(5001, 'b');
  const auto out = offload_tool_output(wd, "turn-1", "call:1/x", big);
  const std::string rel = ".qv/tool-output/turn-1_call_1_x.log";
  EXPECT_EQ(out, std::string(1024, 'b') + "\n\n（结果共 5001 字过长，已完整保存到 " + rel +
                     "。以上内容只是前 1024 字预览，需要细节请用 read 工具读取该文件）");
  std::ifstream in(dir.path() / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), big);
}

TEST(Offload, FileIdsAndFallback) {
  EXPECT_EQ(offload_file_id("t1", "a:b/c"), "t1_a_b_c");
  EXPECT_EQ(offload_file_id("t1", std::string(100, 'z')), "t1_" + std::string(64, 'z'));
  // One "_" per character, not per byte; the cut counts characters.
  EXPECT_EQ(offload_file_id("t1", "调用-1"), "t1___-1");
  std::string long_han;
  for (int i = 0; i < 70; ++i) long_han += "调";
  EXPECT_EQ(offload_file_id("t1", long_han), "t1_" + std::string(64, '_'));
  // Same call id in two turns gives two files.
  EXPECT_NE(offload_file_id("t1", "call_0"), offload_file_id("t2", "call_0"));
  const std::string six_k = std::string(6000, 'c');
  EXPECT_EQ(offload_tool_output(std::nullopt, "t", "c", six_k),
            std::string(4000, 'c') + "\n\n（结果共 6000 字过长，已截断到前 4000 字）");
  // Chinese text: the byte cut stays on a character boundary.
  std::string zh;
  for (int i = 0; i < 5001; ++i) zh += "中";
  const auto cut = offload_tool_output(std::nullopt, "t", "c", zh);
  EXPECT_TRUE(cut.starts_with(std::string(zh.substr(0, 3999))));
  EXPECT_NE(cut.find("（结果共 5001 字过长"), std::string::npos);
}

TEST(HardDataGuard, Claims) {
  // Derived amount near "约" is never unsupported.
  EXPECT_FALSE(revise_unsupported_answer("总价约 500 元。", ""));
  // A percentage with no support is rewritten; with support it stays.
  const std::string answer = "根据资料分析，今年增长情况如下。增长率为 37.5%，表现不错。";
  auto revised = revise_unsupported_answer(answer, "无关数据 12");
  ASSERT_TRUE(revised);
  EXPECT_EQ(*revised,
            "根据资料分析，今年增长情况如下。\n\n⚠️ 上面提到的 比例（如 37.5%）我没有在知识库或工具结果里查到依据——不想给你一个错的数。"
            "\n\n**你能告诉我准确的比例吗？** 有了准确数据我才能继续帮你分析。");
  EXPECT_FALSE(revise_unsupported_answer(answer, "增长 37.5 个点"));
  // Thousands separators: the core is the digits before the first comma.
  EXPECT_FALSE(revise_unsupported_answer("这台设备售价 12,345 元", "price 12"));
  // Early claim: short form; four claims list three examples.
  auto short_form = revise_unsupported_answer("5台 6件 7箱 8吨", "");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(*short_form,
            "⚠️ 你问的 数量/规格（如 5台、6件、7箱）我没有查到依据（知识库/工具结果里没有这个数据），不想凭推测给你一个错的数。"
            "\n\n**你能告诉我吗？** 口述也行，或者把相关资料拖进来导入知识库，我就能基于准确数据帮你处理。");
  const auto claims = find_number_claims("2025年3月5日 价格 ¥ 1,200.50 万");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].kind, ClaimKind::date);
  EXPECT_EQ(claims[1].core, "1");
}
