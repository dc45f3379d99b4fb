#include <gtest/gtest.h>

#include <string>

#include "engine/protocol/viewer_msg.hpp"
#include "viewer_case.hpp"

namespace pontra::session {
namespace {

using namespace viewer_msg;
using test::Case;
using test::check;

TEST(ProtoViewerMsgFiles, ClipboardAndOffers) {
  const std::vector<FileEntry> two = {{0, "a.txt", 5, false}, {1, "dir", 0, true}};
  const Case cases[] = {
      {R"({"t":"clip","text":"kopia"})", Clip{"kopia"}, ""},
      {R"({"t":"clip"})", std::nullopt, "missing field `text`"},
      {R"({"t":"clip_policy","send":true,"receive":false,"extra":[1,2]})", ClipPolicy{true, false}, ""},
      {R"({"t":"clip_policy","send":"true","receive":false})", std::nullopt,
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"t":"clip_policy","send":true})", std::nullopt, "missing field `receive`"},
      {R"({"t":"files_offer","id":1,"files":[{"i":0,"path":"a.txt","size":5},{"i":1,"path":"dir","dir":true}]})",
       FilesOffer{1, two, std::nullopt}, ""},
      {R"({"t":"files_offer","id":1,"files":[[0,"a.txt",5],[1,"dir",0,true]],"dest":"desktop"})",
       FilesOffer{1, two, "desktop"}, ""},
      {R"({"t":"files_offer","id":1,"files":[],"dest":null})", FilesOffer{1, {}, std::nullopt}, ""},
      {R"(["files_offer",4294967295,[]])", FilesOffer{4294967295u, {}, std::nullopt}, ""},
      {R"({"t":"files_offer","id":1})", std::nullopt, "missing field `files`"},
      {R"({"t":"files_offer","id":1,"files":null})", std::nullopt, "invalid type: null, expected an array"},
      {R"({"t":"files_offer","id":1,"files":[{"i":0,"path":"a","dir":1}]})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"files_offer","id":1,"files":[{"i":0,"path":"a","size":-1}]})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"t":"files_offer","id":1,"files":[{"path":"a"}]})", std::nullopt, "missing field `i`"},
      {R"({"t":"files_offer","id":1,"files":[[0]]})", std::nullopt,
       "invalid length 1, expected struct FileEntry with at least 2 elements"},
      {R"({"t":"files_offer","id":1,"files":[[0,"a",1,false,7]]})", std::nullopt,
       "invalid length 5, expected struct FileEntry with at most 4 elements"},
      {R"({"t":"files_offer","id":1,"files":["a"]})", std::nullopt,
       R"(invalid type: string "a", expected struct FileEntry)"},
      {R"({"t":"files_get","id":9})", FilesGet{9}, ""},
      {R"({"t":"files_cancel","id":9})", FilesCancel{9, std::nullopt}, ""},
      {R"({"t":"files_cancel","id":9,"reason":null})", FilesCancel{9, std::nullopt}, ""},
      {R"({"t":"files_cancel","id":9,"reason":"user"})", FilesCancel{9, "user"}, ""},
      {R"({"t":"files_cancel","id":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"files_cancel","id":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtoViewerMsgFiles, FileManagerRequests) {
  using Have = std::map<std::string, std::uint64_t, std::less<>>;
  const Case cases[] = {
      {R"({"t":"fm_list","id":1})", FmList{1, ""}, ""},
      {R"({"t":"fm_list","id":1,"path":"/home"})", FmList{1, "/home"}, ""},
      {R"({"t":"fm_list","id":1,"path":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"t":"fm_get","id":2,"path":"/d"})", FmGet{2, "/d", {}}, ""},
      {R"({"t":"fm_get","id":2,"path":"/d","have":{"a":10,"b/c":0,"a":18446744073709551615}})",
       FmGet{2, "/d", Have{{"a", 18446744073709551615u}, {"b/c", 0}}}, ""},
      {R"({"t":"fm_get","id":2,"path":"/d","have":null})", std::nullopt, "invalid type: null, expected a map"},
      {R"({"t":"fm_get","id":2,"path":"/d","have":[]})", std::nullopt, "invalid type: array, expected a map"},
      {R"({"t":"fm_get","id":2,"path":"/d","have":{"a":-1}})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"t":"fm_get","id":2,"path":"/d","have":{"a":1.5}})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"t":"fm_put","id":3,"dir":"/up","files":[[0,"x",4]]})", FmPut{3, "/up", {{0, "x", 4, false}}}, ""},
      {R"({"t":"fm_put","id":3,"files":[]})", std::nullopt, "missing field `dir`"},
      {R"({"t":"fm_put_part","id":3,"files":[{"i":0,"path":"x"}]})", FmPutPart{3, {{0, "x", 0, false}}}, ""},
      {R"({"t":"fm_rename","id":4,"path":"/a/b","name":"c d.txt"})", FmRename{4, "/a/b", "c d.txt"}, ""},
      {R"({"t":"fm_rename","id":4,"path":"/a","path":"/b","name":"c"})", std::nullopt, "duplicate field `path`"},
      {R"({"t":"fm_rename","id":4,"path":"/a","name":"..."})", FmRename{4, "/a", "..."}, ""},
      {R"({"t":"fm_mkdir","id":5,"path":"/a","name":"new"})", FmMkdir{5, "/a", "new"}, ""},
      {R"(["fm_mkdir",5,"/a",".hidden"])", FmMkdir{5, "/a", ".hidden"}, ""},
      {R"({"t":"fm_delete","id":6,"paths":["/a","/b"]})", FmDelete{6, {"/a", "/b"}}, ""},
      {R"({"t":"fm_delete","id":6,"paths":["/a",1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"t":"fm_cancel","id":7})", FmCancel{7}, ""},
      {R"(["fm_cancel",7])", FmCancel{7}, ""},
  };
  for (const auto& c : cases) check(c);
}

// A new name is text to the decoder: whether it is one valid name is the host's check, which answers "bad_name"
// so that the viewer is not left waiting.
TEST(ProtoViewerMsgFiles, NamesDecodeAsTextForTheHostToCheck) {
  const std::string names[] = {"", ".", "..", "a/b", "/", "../x", std::string("a\0b", 3), "x/"};
  for (const std::string& name : names) {
    std::string escaped;
    for (char ch : name) escaped += ch == '\0' ? std::string("\\u0000") : std::string(1, ch);
    check({R"({"t":"fm_rename","id":1,"path":"/a","name":")" + escaped + "\"}", FmRename{1, "/a", name}, ""});
    check({R"({"t":"fm_mkdir","id":1,"path":"/a","name":")" + escaped + "\"}", FmMkdir{1, "/a", name}, ""});
  }
  check({R"({"t":"fm_mkdir","id":1,"path":"/a","name":"a\\b"})", FmMkdir{1, "/a", "a\\b"}, ""});
  check({R"({"t":"fm_mkdir","id":1,"path":"/a","name":7})", std::nullopt,
         "invalid type: integer `7`, expected a string"});
}

}  // namespace
}  // namespace pontra::session
