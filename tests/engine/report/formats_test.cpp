// Labels, value formats and pictures of the report.

#include "engine/report/formats.hpp"

#include <gtest/gtest.h>

#include "engine/report/labels.hpp"
#include "report_fixtures.hpp"
#include "support/log_capture.hpp"

namespace pontra::report {
namespace {

TEST(ReportLabels, TableCellByCell) {
  struct Cell {
    LabelKey key;
    const char *name, *pl, *en, *de, *uk;
  };
  const Cell cells[] = {
      {LabelKey::title, "title", "Raport serwisowy", "Service report", "Servicebericht", "Сервісний звіт"},
      {LabelKey::number, "number", "Nr", "No.", "Nr.", "№"},
      {LabelKey::id, "id", "ID Pontrej", "Pontra ID", "Pontra-ID", "ID Pontra"},
      {LabelKey::viewer, "viewer", "Łączył się", "Connected by", "Verbunden von", "Підключався"},
      {LabelKey::audio, "audio", "dźwięk", "audio", "Ton", "звук"},
      {LabelKey::ok, "ok", "OK", "OK", "OK", "OK"},
      {LabelKey::critical, "critical", "Problem", "Problem", "Problem", "Проблема"},
      {LabelKey::unknown, "unknown", "Brak danych", "No data", "Keine Daten", "Немає даних"},
      {LabelKey::from_client, "from_client", "od klienta", "from client", "vom Kunden", "від клієнта"},
      {LabelKey::note, "note", "Notatka technika", "Technician's note", "Notiz des Technikers", "Нотатка техніка"},
      {LabelKey::generated, "generated", "Wygenerowano w Pontrej", "Generated with Pontra", "Erstellt mit Pontra",
       "Створено в Pontra"},
      {LabelKey::page, "page", "Strona", "Page", "Seite", "Сторінка"},
      {LabelKey::summary, "summary", "Ocena komputera", "Computer assessment", "Bewertung des Computers",
       "Оцінка комп'ютера"},
      {LabelKey::company, "company", "Firma", "Company", "Firma", "Компанія"},
      {LabelKey::contact, "contact", "Kontakt", "Contact", "Kontakt", "Контакт"},
      {LabelKey::recording, "recording", "nagrywanie", "recording", "Aufnahme", "запис"},
  };
  for (const Cell& c : cells) {
    EXPECT_EQ(label_name(c.key), c.name);
    EXPECT_EQ(builtin_label(c.key, "pl"), c.pl) << c.name;
    EXPECT_EQ(builtin_label(c.key, "en"), c.en) << c.name;
    EXPECT_EQ(builtin_label(c.key, "de"), c.de) << c.name;
    EXPECT_EQ(builtin_label(c.key, "uk"), c.uk) << c.name;
  }
  // Every key has its own name, in table order; the last is "recording".
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kLabelCount; ++i) names.insert(label_name(static_cast<LabelKey>(i)));
  EXPECT_EQ(names.size(), kLabelCount);
  EXPECT_EQ(label_name(static_cast<LabelKey>(kLabelCount - 1)), "recording");
}

TEST(ReportLabels, LanguageAndOverrides) {
  for (const char* lang : {"", "en", "PL", "pl-PL", "ja", "fr"}) {
    Report r;
    r.lang = lang;
    EXPECT_EQ(report_label(r, LabelKey::title), "Service report") << lang;
  }
  Report r;
  r.lang = "pl";
  r.labels = {{"title", ""}, {"date", "Dnia"}, {"nonsense", "x"}};
  EXPECT_EQ(report_label(r, LabelKey::title), "Raport serwisowy");
  EXPECT_EQ(report_label(r, LabelKey::date), "Dnia");
}

TEST(ReportFormats, Dates) {
  EXPECT_EQ(format_report_date(0, 0), "-");
  EXPECT_EQ(format_report_date(-5, 600), "-");
  EXPECT_EQ(format_report_date(1, -60), "31.12.1969 23:00");
  EXPECT_EQ(format_report_date(1767225540, 0), "31.12.2025 23:59");
  EXPECT_EQ(format_report_date(1767225540, 60), "01.01.2026 00:59");  // across a day and a year
  EXPECT_EQ(format_report_date(951782400, 0), "29.02.2000 00:00");
  EXPECT_EQ(format_report_date(1700000000, 0), "14.11.2023 22:13");
  EXPECT_EQ(format_report_date(1700000000, 120), "15.11.2023 00:13");
  EXPECT_FALSE(format_report_date(INT64_MAX, INT32_MAX).empty());
}

TEST(ReportFormats, DurationsAndBytes) {
  const std::pair<std::int64_t, const char*> durations[] = {{0, "-"},
                                                            {-3, "-"},
                                                            {59, "59 s"},
                                                            {60, "1 min 00 s"},
                                                            {3599, "59 min 59 s"},
                                                            {3600, "1 h 00 min"},
                                                            {3661, "1 h 01 min"},
                                                            {90061, "25 h 01 min"}};
  for (const auto& [d, text] : durations) EXPECT_EQ(format_duration(1000, 1000 + d), text) << d;
  EXPECT_EQ(format_duration(INT64_MIN, INT64_MAX),
            fmt::format("{} h {:02} min", UINT64_MAX / 3600, UINT64_MAX % 3600 / 60));

  const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"},
                                                         {1023, "1023 B"},
                                                         {1024, "1,0 KB"},
                                                         {1536, "1,5 KB"},
                                                         {1048576, "1,0 MB"},
                                                         {std::uint64_t{5} << 30, "5,0 GB"},
                                                         {std::uint64_t{1} << 50, "1024,0 TB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(ReportFormats, PermissionsAndBanking) {
  Report r;
  r.lang = "pl";
  EXPECT_EQ(permissions_text(r), "podgląd");
  r.session.perm = {true, false, true, true};
  EXPECT_EQ(permissions_text(r), "podgląd, sterowanie, pliki, dźwięk");

  struct Case {
    const char* lang;
    std::uint32_t n;
    const char* text;
  };
  const Case cases[] = {
      {"pl", 1, "strona finansowa zasłonięta 1 raz"}, {"pl", 2, "strona finansowa zasłonięta 2 razy"},
      {"de", 3, "Finanzseite 3-mal verdeckt"},        {"uk", 2, "фінансову сторінку приховано 2 раз(и)"},
      {"en", 1, "financial page hidden 1 time"},      {"xx", 3, "financial page hidden 3 times"},
  };
  for (const Case& c : cases) {
    Report b;
    b.lang = c.lang;
    b.session.finance_events = c.n;
    EXPECT_EQ(finance_text(b), c.text) << c.lang << c.n;
  }
  Report o;
  o.session.finance_events = 4;
  o.labels = {{"finance_count", "{n} of {n}"}};
  EXPECT_EQ(finance_text(o), "4 of 4");
  o.labels = {{"finance_count", ""}};
  EXPECT_EQ(finance_text(o), "financial page hidden 4 times");
}

TEST(ReportImage, DecodesPngAndJpegAndRefusesTheRest) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  auto png = report_image("  " + test::base64(test::png_file(30, 20)) + "\n");
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->width, 30);
  EXPECT_EQ(png->height, 20);
  auto jpeg = report_image(test::base64(test::jpeg_file(64, 48)));
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(jpeg->width, 64);
  EXPECT_EQ(jpeg->height, 48);
  EXPECT_TRUE(logs.take().empty());

  const std::string b64 = test::base64(test::png_file(30, 20));
  for (const std::string& bad :
       {"data:image/png;base64," + b64, b64.substr(0, 8) + "\n" + b64.substr(8), b64.substr(0, b64.size() - 1)}) {
    auto r = report_image(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "image");
  }
  EXPECT_TRUE(logs.take().empty());

  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& rec : logs.take()) {
      if (rec.target == kLogTarget) out.push_back(rec.message);
    }
    return out;
  };
  const std::string gif =
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
      "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;";
  for (const std::string& text : {std::string(" \n\t "), test::base64(gif)}) {
    auto r = report_image(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "image");
    EXPECT_EQ(messages(), std::vector<std::string>{"raport: obraz: format"});
  }
  // Broken pictures and a header that declares gigapixels fail before any pixel buffer, with the reason logged.
  std::string huge = test::png_file(4, 4);
  huge[16] = 0, huge[17] = 0, huge[18] = char(0xEA), huge[19] = 0x60;  // 60,000
  huge[20] = 0, huge[21] = 0, huge[22] = char(0xEA), huge[23] = 0x60;
  std::string cut = test::jpeg_file(32, 32).substr(0, 300);
  for (const std::string& file : {huge, cut, test::png_file(8, 8).substr(0, 40)}) {
    auto r = report_image(test::base64(file));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "image");
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("raport: obraz: ")) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("raport: obraz: ").size());
  }
}

}  // namespace
}  // namespace pontra::report
