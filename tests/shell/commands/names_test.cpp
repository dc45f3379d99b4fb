// The command table as data, and the lookup that runs for every page call.

#include "shell/core/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <set>

#include "shell/ui/bridge.hpp"

namespace {

// Counts the allocations of the thread that asks; the rest of the test binary allocates as usual.
thread_local std::size_t t_allocations = 0;

}  // namespace

namespace {

void* counted(std::size_t size) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void* counted_or_throw(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every plain form, so that each allocation and its release stay with malloc and free.
void* operator new(std::size_t size) { return counted_or_throw(size); }
void* operator new[](std::size_t size) { return counted_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace pontra::commands {
namespace {

TEST(CommandNames, TableHoldsEveryCommandOnceSortedWithItsMode) {
  const auto rows = command_rows();
  ASSERT_EQ(rows.size(), 196u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const CommandRow& r) { return r.mode == Mode::async_task; }),
            58);
  std::set<std::size_t> lengths;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].name, rows[i].name) << rows[i].name;
    }
    lengths.insert(rows[i].name.size());
    EXPECT_EQ(find_command_row(rows[i].name), &rows[i]) << rows[i].name;
  }
  EXPECT_EQ(*lengths.begin(), 3u);
  EXPECT_EQ(*lengths.rbegin(), 22u);
  EXPECT_FALSE(lengths.contains(4));
  EXPECT_FALSE(lengths.contains(5));
}

TEST(CommandNames, RawBodyCommandsCarryTheirRefusalAndNoKeys) {
  std::vector<std::pair<std::string_view, std::string_view>> raw;
  for (const CommandRow& r : command_rows()) {
    if (r.raw()) {
      raw.emplace_back(r.name, r.json_refusal);
      EXPECT_EQ(r.key_count(), 0u) << r.name;
    }
  }
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {{"clipx_image_set", "bad_body"},
                                                                               {"clipx_recv_chunk", "bad_body"},
                                                                               {"fmx_recv_chunk", "bad_body"},
                                                                               {"rec_push", "raw"}};
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(find_command_row("clipx_image_set")->mode, Mode::async_task);
}

TEST(CommandNames, PayloadKeysInReadingOrder) {
  const CommandRow* viewer = find_command_row("open_viewer");
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->key_count(), 6u);
  EXPECT_EQ(viewer->keys[0], "target");
  EXPECT_EQ(viewer->keys[5], "newWindow");
  const CommandRow* mock = find_command_row("mock_incoming");
  ASSERT_NE(mock, nullptr);
  EXPECT_EQ(mock->key_count(), 2u);
  EXPECT_EQ(mock->keys[0], "fromId");
  EXPECT_EQ(mock->keys[1], "fromName");
  EXPECT_EQ(find_command_row("session_epoch")->key_count(), 0u);
}

TEST(CommandNames, OnlyExactNamesMatch) {
  for (std::string_view name : {"End", "end ", " end", "en", "", "endx", "get_configuration_value", "ENd",
                                "account_change_blocked_", "account_change_blocke"}) {
    EXPECT_EQ(find_command_row(name), nullptr) << '"' << name << '"';
  }
  EXPECT_NE(find_command_row("end"), nullptr);
  EXPECT_NE(find_command_row("account_change_blocked"), nullptr);
}

TEST(CommandNames, LookupsAllocateNothing) {
  ui::CommandTable table;
  for (const CommandRow& r : command_rows()) table.add(std::string(r.name), [](ui::Invocation, ui::Responder) {});
  const std::string long_name(40, 'x');
  const std::string_view names[] = {"end",  "End",    "fmx_recv_chunk", "rec_push", "account_change_blocked",
                                    "abcd", long_name};
  std::size_t found = 0;
  const std::size_t before = t_allocations;
  for (std::string_view name : names) {
    found += find_command_row(name) != nullptr;
    found += table.find(name) != nullptr;
  }
  EXPECT_EQ(t_allocations, before);
  EXPECT_EQ(found, 8u);
}

}  // namespace
}  // namespace pontra::commands
