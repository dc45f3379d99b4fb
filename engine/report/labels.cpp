#include "engine/report/labels.hpp"

#include <array>

namespace pontra::report {
namespace {

struct LabelRow {
  std::string_view name, pl, en, de, uk;
};

constexpr std::array<LabelRow, kLabelCount> kLabels{{
    {"title", "Raport serwisowy", "Service report", "Servicebericht", "Сервісний звіт"},
    {"number", "Nr", "No.", "Nr.", "№"},
    {"date", "Data", "Date", "Datum", "Дата"},
    {"technician", "Technik", "Technician", "Techniker", "Технік"},
    {"client", "Komputer klienta", "Client computer", "Computer des Kunden", "Комп'ютер клієнта"},
    {"computer", "Nazwa", "Name", "Name", "Назва"},
    {"id", "ID Pontrej", "Pontra ID", "Pontra-ID", "ID Pontra"},
    {"system", "System", "System", "System", "Система"},
    {"session", "Sesja", "Session", "Sitzung", "Сеанс"},
    {"start", "Początek", "Start", "Beginn", "Початок"},
    {"end", "Koniec", "End", "Ende", "Кінець"},
    {"duration", "Długość", "Duration", "Dauer", "Тривалість"},
    {"viewer", "Łączył się", "Connected by", "Verbunden von", "Підключався"},
    {"permissions", "Uprawnienia", "Permissions", "Berechtigungen", "Дозволи"},
    {"finance", "Ochrona bankowa", "Banking protection", "Bankschutz", "Захист банкінгу"},
    {"view", "podgląd", "view", "Ansicht", "перегляд"},
    {"input", "sterowanie", "control", "Steuerung", "керування"},
    {"clipboard", "schowek", "clipboard", "Zwischenablage", "буфер обміну"},
    {"files", "pliki", "files", "Dateien", "файли"},
    {"audio", "dźwięk", "audio", "Ton", "звук"},
    {"diagnostics", "Diagnostyka", "Diagnostics", "Diagnose", "Діагностика"},
    {"area", "Obszar", "Area", "Bereich", "Область"},
    {"result", "Wynik", "Result", "Ergebnis", "Результат"},
    {"verdict", "Werdykt", "Verdict", "Bewertung", "Висновок"},
    {"next", "Następny krok", "Next step", "Nächster Schritt", "Наступний крок"},
    {"ok", "OK", "OK", "OK", "OK"},
    {"warning", "Uwaga", "Warning", "Warnung", "Увага"},
    {"critical", "Problem", "Problem", "Problem", "Проблема"},
    {"unknown", "Brak danych", "No data", "Keine Daten", "Немає даних"},
    {"transfers", "Przesłane pliki", "Transferred files", "Übertragene Dateien", "Передані файли"},
    {"name", "Nazwa", "Name", "Name", "Назва"},
    {"size", "Rozmiar", "Size", "Größe", "Розмір"},
    {"direction", "Kierunek", "Direction", "Richtung", "Напрямок"},
    {"to_client", "do klienta", "to client", "zum Kunden", "до клієнта"},
    {"from_client", "od klienta", "from client", "vom Kunden", "від клієнта"},
    {"commands", "Polecenia w konsoli", "Console commands", "Konsolenbefehle", "Команди в консолі"},
    {"command", "Polecenie", "Command", "Befehl", "Команда"},
    {"tools", "Uruchomione narzędzia", "Tools run", "Ausgeführte Werkzeuge", "Запущені інструменти"},
    {"app", "Program", "Application", "Programm", "Програма"},
    {"time", "Czas", "Time", "Zeit", "Час"},
    {"attached", "Dołączone pliki", "Attached files", "Angehängte Dateien", "Додані файли"},
    {"note", "Notatka technika", "Technician's note", "Notiz des Technikers", "Нотатка техніка"},
    {"problem", "Zgłoszony problem", "Reported problem", "Gemeldetes Problem", "Повідомлена проблема"},
    {"recommendations", "Zalecenia", "Recommendations", "Empfehlungen", "Рекомендації"},
    {"screenshots", "Zrzuty ekranu", "Screenshots", "Bildschirmfotos", "Знімки екрана"},
    {"generated", "Wygenerowano w Pontrej", "Generated with Pontra", "Erstellt mit Pontra", "Створено в Pontra"},
    {"page", "Strona", "Page", "Seite", "Сторінка"},
    {"summary", "Ocena komputera", "Computer assessment", "Bewertung des Computers", "Оцінка комп'ютера"},
    {"company", "Firma", "Company", "Firma", "Компанія"},
    {"contact", "Kontakt", "Contact", "Kontakt", "Контакт"},
    {"recording", "nagrywanie", "recording", "Aufnahme", "запис"},
}};

const LabelRow& row(LabelKey key) { return kLabels[static_cast<std::size_t>(key)]; }

}  // namespace

std::string_view label_name(LabelKey key) { return row(key).name; }

std::string_view builtin_label(LabelKey key, std::string_view lang) {
  const LabelRow& r = row(key);
  if (lang == "pl") return r.pl;
  if (lang == "de") return r.de;
  if (lang == "uk") return r.uk;
  return r.en;
}

std::string_view report_label(const Report& report, LabelKey key) {
  if (auto it = report.labels.find(label_name(key)); it != report.labels.end() && !it->second.empty()) {
    return it->second;
  }
  return builtin_label(key, report.lang);
}

}  // namespace pontra::report
