// Real PDFs of a full report, checked with qpdf and poppler's tools, and the renderer's error codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "engine/report/compose.hpp"
#include "engine/report/formats.hpp"
#include "engine/util/json.hpp"
#include "report_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::report {
namespace {

// The standard output of a shell command line, and its exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {out, ::pclose(p)};
}

// A report with every block: logo, Polish and Ukrainian texts, sections, diagnostics of every verdict, files,
// commands, tools, free texts and three screenshots, with enough rows for three pages.
std::string full_report() {
  using json::Value;
  json::Object r;
  auto put = [&](const char* k, Value v) { r.emplace_back(k, std::move(v)); };
  put("lang", "pl");
  put("number", "20261216-0930");
  put("created_at", 1765880000);
  put("utc_offset_min", 60);
  put("technician", json::Object{{"name", "Jan Kowalski"},
                                 {"company", "Serwis Żółw"},
                                 {"contact", "jan@example.com"},
                                 {"logo", test::base64(test::png_file(120, 40))}});
  put("client", json::Object{{"computer", "biuro-01"}, {"id", "123 456 789"}, {"os", "Debian 12"}});
  put("session", json::Object{{"started_at", 1765875000},
                              {"ended_at", 1765879000},
                              {"viewer", "Jan Kowalski"},
                              {"perm", json::Object{{"input", true}, {"files", true}}},
                              {"finance_events", 2}});
  json::Array diagnostics;
  const char* verdicts[] = {"ok", "warning", "critical", "unknown"};
  for (int i = 0; i < 14; ++i) {
    diagnostics.push_back(json::Object{{"area", fmt::format("Obszar {}", i)},
                                       {"result", "Wynik sprawdzenia z dłuższym opisem, który się zawija w komórce"},
                                       {"verdict", verdicts[i % 4]},
                                       {"next", i % 6 == 0 ? "Wymienić dysk" : ""}});
  }
  put("diagnostics", std::move(diagnostics));
  json::Array files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(json::Object{
        {"name", fmt::format("plik-{}.txt", i)}, {"size", 1536 * i}, {"dir", i % 2 ? "from_host" : "to_host"}});
  }
  put("files", std::move(files));
  put("commands", json::Array{json::Object{{"cmd", "df -h"}, {"result", "0"}, {"at", 1765876000}},
                              json::Object{{"cmd", "uptime"}, {"result", "0"}, {"at", 0}}});
  put("tools",
      json::Array{json::Object{
          {"app", "Memtest"}, {"version", "6.2"}, {"time", "10:00-10:20"}, {"files", json::Array{"raport.txt"}}}});
  put("note", "Klient zgłosił wolne działanie. Примітка українською: комп'ютер працює повільно.");
  put("problem", "Komputer się zawiesza.");
  put("recommendations", "Wymienić dysk na SSD.\nZrobić kopię zapasową.");
  json::Array shots;
  for (int i = 0; i < 3; ++i) {
    shots.push_back(json::Object{{"image", test::base64(test::jpeg_file(320, 200))},
                                 {"caption", fmt::format("zrzut {}", i + 1)},
                                 {"at", 1765876000 + i}});
  }
  put("screenshots", std::move(shots));
  put("labels", json::Object{{"finance_count", "zasłonięto {n} razy"}});
  put("extra", json::Array{json::Array{"Trasa", "bezpośrednia"}, json::Array{"Pusty", ""}});
  json::Array timeline;
  for (int i = 0; i < 10; ++i) timeline.push_back(json::Array{fmt::format("10:{:02}", i), "zdarzenie"});
  put("sections", json::Array{json::Object{{"title", "Przebieg sesji"},
                                           {"head", json::Array{"Czas", "Zdarzenie"}},
                                           {"rows", std::move(timeline)},
                                           {"widths", json::Array{1, 6}}}});
  put("summary", "Komputer sprawny, dysk do wymiany.");
  return json::write(Value(std::move(r)));
}

class ReportPdf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pdf = render_report(full_report() + " \n");
    ASSERT_TRUE(pdf) << pdf.error().message;
    dir_ = new pontra::test::TempDir;
    pontra::test::put(path(), *pdf);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path() { return (*dir_ / "report.pdf").string(); }
  static pontra::test::TempDir* dir_;
};
pontra::test::TempDir* ReportPdf::dir_ = nullptr;

TEST_F(ReportPdf, PassesQpdfAndCarriesItsInformation) {
  auto [check, status] = run("qpdf --check " + path());
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;

  auto [info, info_status] = run("pdfinfo " + path());
  ASSERT_EQ(info_status, 0) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Title: +Raport serwisowy 20261216-0930\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Creator: +Pontra\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +3\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +595.28 x 841.89 pts \\(A4\\)"))) << info;
  EXPECT_EQ(info.find("CreationDate"), std::string::npos) << info;

  auto [trailer, t_status] = run("qpdf --show-object=trailer " + path());
  std::smatch root;
  ASSERT_TRUE(std::regex_search(trailer, root, std::regex("/Root (\\d+) 0 R"))) << trailer;
  auto [catalog, c_status] = run("qpdf --show-object=" + root[1].str() + " " + path());
  EXPECT_NE(catalog.find("/Lang (pl)"), std::string::npos) << catalog;
  EXPECT_NE(catalog.find("/Type /Catalog"), std::string::npos) << catalog;
}

TEST_F(ReportPdf, EmbedsTheFontSubsetsAndTheJpegFiles) {
  auto [fonts, status] = run("pdffonts " + path());
  ASSERT_EQ(status, 0) << fonts;
  EXPECT_TRUE(std::regex_search(fonts, std::regex("[A-Z]{6}\\+DejaVuSans [^\n]* yes yes yes"))) << fonts;
  EXPECT_TRUE(std::regex_search(fonts, std::regex("[A-Z]{6}\\+DejaVuSans-Bold [^\n]* yes yes yes"))) << fonts;

  auto [images, i_status] = run("pdfimages -list " + path());
  ASSERT_EQ(i_status, 0) << images;
  const std::regex jpeg(" 320 +200 .* jpeg ");
  EXPECT_EQ(std::distance(std::sregex_iterator(images.begin(), images.end(), jpeg), std::sregex_iterator()), 3)
      << images;
}

TEST_F(ReportPdf, TextExtractsWhereItWasPut) {
  auto [text, status] = run("pdftotext -layout " + path() + " -");
  ASSERT_EQ(status, 0) << text;
  for (const char* expected :
       {"Raport serwisowy", "Serwis Żółw", "Komputer klienta", "Ocena komputera", "zasłonięto 2 razy", "Trasa",
        "bezpośrednia", "Przebieg sesji", "Brak danych", "Następny krok: Wymienić dysk", "od klienta", "Memtest 6.2",
        "комп'ютер працює повільно", "Wymienić dysk na SSD.", "zrzut 3", "Wygenerowano w Pontrej"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(text.find("Pusty"), std::string::npos);

  auto [bbox, b_status] = run("pdftotext -bbox " + path() + " -");
  ASSERT_EQ(b_status, 0);
  std::smatch title;
  ASSERT_TRUE(std::regex_search(bbox, title,
                                std::regex("<word xMin=\"[0-9.]+\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\" "
                                           "yMax=\"[0-9.]+\">serwisowy</word>")));
  EXPECT_NEAR(std::stod(title[1].str()), 544.26, 0.5);
  for (int n = 1; n <= 3; ++n) {
    auto [page, p_status] = run(fmt::format("pdftotext -f {0} -l {0} {1} -", n, path()));
    EXPECT_NE(page.find(fmt::format("Strona {} / 3", n)), std::string::npos) << n;
  }
}

TEST_F(ReportPdf, RendersToCleanPages) {
  const std::string prefix = (*dir_ / "page").string();
  auto [out, status] = run("pdftoppm -r 60 -png " + path() + " " + prefix);
  ASSERT_EQ(status, 0) << out;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_GT(pontra::test::slurp(fmt::format("{}-{}.png", prefix, n)).size(), 1000u) << n;
  }
  if (const char* keep = std::getenv("PONTRA_REPORT_KEEP")) {
    pontra::test::put(keep, pontra::test::slurp(path()));
  }
}

// The words a person reads in the PDF the pages make: the page's own wording of the work done under its own
// heading, the company and the contact with their labels, recording among the permissions, and a long path in a
// table cell broken after its folders, never inside a name.
TEST(ReportPdfWords, SayWhatEachLineIs) {
  struct Case {
    const char* lang;
    const char* note_label;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"pl",
       "Wykonane prace",
       {"Wykonane prace", "Firma", "Serwis Żółw", "Kontakt", "jan@example.com", "podgląd, sterowanie, nagrywanie"},
       {"Notatka technika"}},
      {"en",
       "Work done",
       {"Work done", "Company", "Serwis Żółw", "Contact", "jan@example.com", "view, control, recording"},
       {"Technician's note"}},
  };
  const std::string path = "/home/anna/Dokumenty/Faktury/2026/grudzien/faktura-korygujaca-numer-0042.pdf";
  for (const Case& c : cases) {
    json::Object r;
    r.emplace_back("lang", c.lang);
    r.emplace_back("technician",
                   json::Object{{"name", "Jan"}, {"company", "Serwis Żółw"}, {"contact", "jan@example.com"}});
    r.emplace_back("session",
                   json::Object{{"perm", json::Object{{"input", true}, {"recording", true}}}, {"started_at", 1}});
    r.emplace_back("note", "Wymieniono dysk.");
    r.emplace_back("labels", json::Object{{"note", c.note_label}});
    r.emplace_back("sections", json::Array{json::Object{{"title", "Procesy"},
                                                        {"head", json::Array{"Nazwa", "Ścieżka"}},
                                                        {"rows", json::Array{json::Array{"faktura", path}}},
                                                        {"widths", json::Array{3, 1}}}});
    auto pdf = render_report(json::write(json::Value(std::move(r))));
    ASSERT_TRUE(pdf) << pdf.error().message;
    pontra::test::TempDir dir;
    const std::string file = (dir / "words.pdf").string();
    pontra::test::put(file, *pdf);
    auto [text, status] = run("pdftotext -raw " + file + " -");
    ASSERT_EQ(status, 0) << text;
    // Lines of one value (a wrapped permission list) are read as one text.
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    for (const std::string& want : c.present) EXPECT_NE(flat.find(want), std::string::npos) << c.lang << ": " << want << "\n" << text;
    for (const std::string& not_there : c.absent) EXPECT_EQ(text.find(not_there), std::string::npos) << not_there;
    // The path's lines, as drawn: each but the last ends at a separator, and together they are the whole path.
    std::vector<std::string> pieces;
    std::string joined;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (pieces.empty()) {
        const std::size_t at = line.find("/home/");
        if (at == std::string::npos) continue;
        line.erase(0, at);
      } else if (!path.starts_with(joined + line)) {
        break;
      }
      pieces.push_back(line);
      joined += line;
    }
    ASSERT_GE(pieces.size(), 2u) << text;
    // Folders first, then the file name after its hyphens: no line ends inside a name.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_NE(std::string_view("/-").find(pieces[i].back()), std::string_view::npos) << pieces[i];
    }
    EXPECT_EQ(joined, path) << text;
  }
}

TEST(ReportErrors, CodesAndLogLines) {
  auto& logs = pontra::test::LogCapture::get();
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& rec : logs.take()) {
      if (rec.target == kLogTarget) out.push_back(rec.message);
    }
    return out;
  };
  logs.take();
  auto bad = render_report("{} x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad_report");
  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("raport: zle dane: ")) << logged[0];
  EXPECT_NE(logged[0].find("line 1"), std::string::npos) << logged[0];

  auto null = render_report(R"({"technician":null})");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "bad_report");
  lines();

  EXPECT_EQ(render_report(R"({"technician":{"logo":"  "}})").error().message, "image");
  EXPECT_EQ(lines(), std::vector<std::string>{"raport: obraz: format"});
  EXPECT_EQ(render_report(R"({"screenshots":[{"image":"data:image/png;base64,AAAA"}]})").error().message, "image");
  EXPECT_TRUE(lines().empty());

  pontra::test::TempDir empty;
  EXPECT_EQ(render_report("{}", empty.path().string()).error().message, "font");
  EXPECT_TRUE(lines().empty());

  // A font that opens but cannot be drawn ends in the writer's failure: a pair of empty faces is refused earlier,
  // so the "pdf" path is taken through a layout whose text is not UTF-8.
  Report r;
  r.technician.company = std::string("\xC3\x28", 2);
  auto pdf = report_write_pdf(r);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().message, "pdf");
  logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("raport: pdf: ")) << logged[0];

  // An all-default report renders; a single page with its footer.
  auto plain = render_report("{}");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(plain->starts_with("%PDF-"));
  pontra::test::TempDir dir;
  pontra::test::put(dir / "plain.pdf", *plain);
  auto [check, status] = run("qpdf --check " + (dir / "plain.pdf").string());
  EXPECT_EQ(status, 0) << check;
  auto [info, info_status] = run("pdfinfo " + (dir / "plain.pdf").string());
  EXPECT_TRUE(std::regex_search(info, std::regex("Title: +Service report\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +1\n"))) << info;
}

}  // namespace
}  // namespace pontra::report
