// The built-in tables of the privacy guard: the banking-site list and the product identifiers and sites the
// sensitive-window classification knows. Data only; the counts are fixed.

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/privacy/classify.hpp"
#include "engine/privacy/settings.hpp"

namespace pontra::privacy {
namespace {

using namespace std::string_view_literals;

// Banks and payment services, crypto exchanges and wallet makers, government e-service portals and qualified
// electronic-signature providers. One name stands twice.
constexpr std::array kBuiltinSites = {
    // Polish banks and payments.
    "pkobp.pl"sv, "ipko.pl"sv, "pekao24.pl"sv, "pekao.com.pl"sv, "mbank.pl"sv, "santander.pl"sv, "ing.pl"sv,
    "bankmillennium.pl"sv, "aliorbank.pl"sv, "credit-agricole.pl"sv, "bnpparibas.pl"sv, "citihandlowy.pl"sv,
    "velobank.pl"sv, "nestbank.pl"sv, "bankpocztowy.pl"sv, "envelobank.pl"sv, "bosbank.pl"sv, "bgk.pl"sv,
    "toyotabank.pl"sv, "plusbank.pl"sv, "sgb.pl"sv, "bankbps.pl"sv, "inteligo.pl"sv, "ideabank.pl"sv,
    "raiffeisen.pl"sv, "przelewy24.pl"sv, "payu.pl"sv, "dotpay.pl"sv, "paynow.pl"sv, "autopay.pl"sv, "bik.pl"sv,
    // Polish government e-services.
    "gov.pl"sv, "obywatel.gov.pl"sv, "podatki.gov.pl"sv, "epuap.gov.pl"sv, "pacjent.gov.pl"sv, "biznes.gov.pl"sv,
    "pz.gov.pl"sv, "login.gov.pl"sv, "ksef.mf.gov.pl"sv, "e-deklaracje.mf.gov.pl"sv, "zus.pl"sv, "pue.zus.pl"sv,
    // Polish qualified electronic signatures and identity.
    "kir.pl"sv, "certum.pl"sv, "eurocert.pl"sv, "cencert.pl"sv, "sigillum.pl"sv, "elektronicznypodpis.pl"sv,
    "mojeid.pl"sv,
    // European banks and payments.
    "revolut.com"sv, "wise.com"sv, "n26.com"sv, "bunq.com"sv, "paypal.com"sv, "paysafecard.com"sv, "skrill.com"sv,
    "klarna.com"sv, "stripe.com"sv, "blik.com"sv, "tpay.com"sv, "commerzbank.de"sv, "deutsche-bank.de"sv,
    "sparkasse.de"sv, "dkb.de"sv, "comdirect.de"sv, "postbank.de"sv, "ing.de"sv, "raiffeisen.at"sv,
    "unicredit.it"sv, "intesasanpaolo.com"sv, "bbva.es"sv, "caixabank.es"sv, "hsbc.co.uk"sv, "barclays.co.uk"sv,
    "lloydsbank.com"sv, "natwest.com"sv, "monzo.com"sv, "starlingbank.com"sv, "nordea.com"sv, "danskebank.com"sv,
    "seb.se"sv, "swedbank.se"sv, "abnamro.nl"sv, "rabobank.nl"sv,
    // Crypto exchanges and wallet makers.
    "zondaglobal.com"sv, "binance.com"sv, "coinbase.com"sv, "kraken.com"sv, "bitstamp.net"sv, "bitfinex.com"sv,
    "okx.com"sv, "bybit.com"sv, "kucoin.com"sv, "gemini.com"sv, "crypto.com"sv, "bitpanda.com"sv,
    "blockchain.com"sv, "ledger.com"sv, "trezor.io"sv, "exodus.com"sv, "metamask.io"sv, "trustwallet.com"sv,
    "myetherwallet.com"sv, "uphold.com"sv,
    // European qualified trust services.
    "d-trust.net"sv, "swisssign.com"sv, "globalsign.com"sv, "quovadisglobal.com"sv, "certeurope.fr"sv,
    // Listed twice.
    "revolut.com"sv,
};

constexpr std::size_t polish_sites() {
  std::size_t n = 0;
  for (const auto site : kBuiltinSites) n += site.ends_with(".pl") ? 1 : 0;
  return n;
}
static_assert(kBuiltinSites.size() == 111);
static_assert(polish_sites() == 50);

}  // namespace

std::span<const std::string_view> builtin_finance_sites() { return kBuiltinSites; }

namespace tables {

// Reverse-domain identifiers, lower-cased as the classification compares them.
const std::array<PasswordManager, 13> kPasswordManagers = {{
    {"1Password", {"com.1password.1password", "com.agilebits.onepassword"}, {"1password"}},
    {"Bitwarden", {"com.bitwarden.desktop"}, {"bitwarden"}},
    {"KeePassXC", {"org.keepassxc.keepassxc"}, {"keepassxc"}},
    {"KeePass", {}, {"keepass"}},
    {"Strongbox", {"com.markmcguill.strongbox"}, {"strongbox"}},
    {"Dashlane", {"com.dashlane.dashlane"}, {"dashlane"}},
    {"LastPass", {"com.lastpass.lastpass"}, {"lastpass"}},
    {"Keeper", {"com.keepersecurity.passwordmanager"}, {"keeper password manager", "keeperpasswordmanager", "keeper"}},
    {"NordPass", {"com.nordsec.nordpass"}, {"nordpass"}},
    {"Enpass", {"in.sinew.enpass"}, {"enpass"}},
    {"Proton Pass", {"me.proton.pass"}, {"proton pass"}},
    {"Passwords", {"com.apple.passwords"}, {}},
    {"Keychain Access", {"com.apple.keychainaccess"}, {}},
}};

const std::array<std::string_view, 10> kBrowserIds = {
    "com.google.chrome", "com.microsoft.edge", "org.mozilla.", "com.brave.browser", "com.operasoftware.opera",
    "com.vivaldi.vivaldi", "company.thebrowser.browser", "org.chromium.chromium", "com.apple.safari",
    "app.zen-browser.zen",
};

const std::array<FinanceApp, 7> kFinanceApps = {{
    {{"ledger live"}, "com.ledger.live", "ledger.com"},
    {{"trezor suite"}, "io.trezor.suite", "trezor.io"},
    {{"exodus"}, "com.exodus.exodus", "exodus.com"},
    {{"electrum"}, "org.electrum.electrum", "electrum.org"},
    {{"revolut"}, "com.revolut.revolut", "revolut.com"},
    {{"szafirhost", "szafir"}, {}, "kir.pl"},
    {{"procertum smartsign", "procertumsmartsign"}, {}, "certum.pl"},
}};

}  // namespace tables
}  // namespace pontra::privacy
