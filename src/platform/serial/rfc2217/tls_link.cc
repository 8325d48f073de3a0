// The TLS client of a serial server's port, on OpenSSL linked into the
// program: no configuration file and no provider module is loaded at run
// time, and the library works on the socket the port made itself.
#include "platform/serial/rfc2217/tls_link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "platform/crypto/crypto_library.h"
#include "platform/files/named_file.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/time/clock.h"
#include "platform/time/ready_wait.h"
#include "platform/trace/trace.h"

namespace kavro {

namespace {

// A CA, certificate or key file is small; anything larger is not one.
constexpr off_t kMostSettingFileBytes = off_t{4} * 1024 * 1024;
// Records the socket has not acknowledged yet are remembered up to this
// many; older ones count as arrived.
constexpr size_t kMostRecords = 4096;

// The library's latest failure as text, and its queue emptied.
std::string LibraryError() {
  // The queue belongs to the thread and outlives the call that filled it. It is emptied here
  // because SSL_get_error also consults it, and a stale entry would make a later call look failed.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* out = BIO_new(BIO_s_mem());
  // Dropping ASN1_STRFLGS_ESC_MSB leaves letters outside ASCII as they are instead of turning them
  // into backslash escapes. The text comes from a certificate, so it goes through VisibleText
  // before it reaches a message.
  X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  // The data still belongs to the BIO and has no terminating zero, so it is copied by length
  // before BIO_free. A negative size counts as 0.
  std::string text(data, static_cast<size_t>(std::max(size, 0L)));
  BIO_free(out);
  return VisibleText(text);
}

std::string TimeText(const ASN1_TIME* time) {
  BIO* out = BIO_new(BIO_s_mem());
  ASN1_TIME_print(out, time);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(std::max(size, 0L)));
  BIO_free(out);
  return text;
}

// The DNS names and addresses a certificate is made out to.
std::string CertificateNames(X509* certificate) {
  std::string names;
  auto add = [&](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives, i);
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* text = entry->d.dNSName;
      add(VisibleText(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                  static_cast<size_t>(ASN1_STRING_length(text)))));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* bytes = entry->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      int length = ASN1_STRING_length(bytes);
      if (length == 4 || length == 16) {
        inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(bytes), text,
                  sizeof text);
      }
      add(text);
    }
  }
  GENERAL_NAMES_free(alternatives);
  return names;
}

// "KAVRO_TLS_CA (/etc/kavro/ca.pem)": how a message names a setting.
std::string Named(const TlsSetting& setting) {
  return setting.variable + " (" + VisibleText(setting.value) + ")";
}

// Reads the whole of |file|, which OpenNamedFile opened, and closes it.
// |shown| names it in a failure's reason.
Result<std::string> ReadOpenedFile(NamedFile& file, const std::string& shown) {
  std::string content;
  std::string reason;
  if (file.st.st_size > kMostSettingFileBytes) {
    reason = shown + ": too large for a certificate or key file";
  }
  char buffer[8192];
  while (reason.empty()) {
    ssize_t got = read(file.fd, buffer, sizeof buffer);
    if (got > 0 && content.size() + static_cast<size_t>(got) > kMostSettingFileBytes) {
      reason = shown + ": too large for a certificate or key file";
    } else if (got > 0) {
      content.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0) {
      reason = shown + ": " + ErrorText(errno);
    } else {
      break;
    }
  }
  close(file.fd);
  file.fd = -1;
  if (!reason.empty()) return Failure::Found(std::move(reason), shown);
  return content;
}

// A setting's file as read: its text and its mode.
struct SettingFile {
  std::string content;
  mode_t mode = 0;
};

// Reads the file that |setting| names, as every file named from outside is
// opened.
Result<SettingFile> ReadSettingFile(const TlsSetting& setting) {
  NamedFile file = OpenNamedFile(setting.value);
  if (!file.ok()) {
    return Failure::Found(setting.variable + ": " + VisibleText(file.reason), setting.value);
  }
  const mode_t mode = file.st.st_mode;
  Result<std::string> content = ReadOpenedFile(file, Named(setting));
  if (!content) return content.failure();
  return SettingFile{std::move(*content), mode};
}

// A passphrase is never asked for: the run has no one to type it.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Adds the certificates of the PEM text |pem| to |store|; how many.
int AddCertificates(X509_STORE* store, const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* found = PEM_X509_INFO_read_bio(in, nullptr, NoPassphrase, nullptr);
  BIO_free(in);
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(found); ++i) {
    X509_INFO* info = sk_X509_INFO_value(found, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(found, X509_INFO_free);
  ERR_clear_error();
  return added;
}

// "5d3a1e0c.0": the name that openssl rehash gives a certificate in a
// hashed folder (the hash of its subject, then a number).
bool IsCertificateHashName(const std::string& name) {
  size_t dot = name.find('.');
  if (dot != 8 || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok =
        i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The certificates of the hashed folder |ca| names, each file read as every
// file named from outside is: a link is followed only where the rule on
// links allows, and a FIFO or a device is never opened. Only the hash names
// count, as for OpenSSL's own look-up in such a folder.
Result<void> LoadCaFolder(X509_STORE* store, const TlsSetting& ca) {
  auto failed = [&](std::string reason) { return Failure::Found(std::move(reason), ca.value); };
  NamedFile folder = OpenNamedFolder(ca.value);
  if (!folder.ok()) return failed(ca.variable + ": " + VisibleText(folder.reason));
  std::vector<std::string> names;
  int listing_fd = dup(folder.fd);
  DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    std::string reason = Named(ca) + ": " + ErrorText(errno);
    if (listing_fd >= 0) close(listing_fd);
    close(folder.fd);
    return failed(std::move(reason));
  }
  while (dirent* entry = readdir(listing)) {
    if (IsCertificateHashName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  int added = 0;
  for (const std::string& name : names) {
    NamedOpenOptions options;
    options.dir_fd = folder.fd;
    NamedFile file = OpenNamedFile(name, options);
    Result<std::string> pem =
        file.ok() ? ReadOpenedFile(file, name) : Result<std::string>(Failure::Found(file.reason));
    if (!pem) {
      close(folder.fd);
      return failed(Named(ca) + ": " + VisibleText(pem.failure().reason));
    }
    added += AddCertificates(store, *pem);
  }
  close(folder.fd);
  if (added == 0) {
    return failed(Named(ca) +
                  ": no certificate in it (a folder of CA certificates named by their hash, as "
                  "openssl rehash names them)");
  }
  return {};
}

Result<void> LoadCas(SSL_CTX* context, const TlsSetting& ca) {
  auto failed = [&](std::string reason) { return Failure::Found(std::move(reason), ca.value); };
  if (ca.value.empty()) {
    if (SSL_CTX_load_verify_dir(context, kSystemCaFolder) != 1) {
      return failed(std::string("the system's CAs (") + kSystemCaFolder + "): " + LibraryError());
    }
    return {};
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  NamedFile file = OpenNamedFile(ca.value);
  if (!file.ok() && file.error == EISDIR) return LoadCaFolder(store, ca);
  if (!file.ok()) return failed(ca.variable + ": " + VisibleText(file.reason));
  Result<std::string> pem = ReadOpenedFile(file, Named(ca));
  if (!pem) return pem.failure();
  if (AddCertificates(store, *pem) == 0) {
    return failed(Named(ca) + ": no certificate in it (a PEM file of CA certificates)");
  }
  return {};
}

Result<void> LoadClientCertificate(SSL_CTX* context, const TlsSettings& settings,
                                   ExitChain& exits) {
  auto failed = [&](std::string reason) {
    return Failure::Found(std::move(reason), settings.cert.value);
  };
  if (settings.cert.value.empty()) {
    if (!settings.key.value.empty()) {
      return failed(Named(settings.key) + " is set, but no certificate for it (" +
                    settings.key.variable.substr(0, settings.key.variable.size() - 3) + "CERT)");
    }
    return {};
  }
  Result<SettingFile> cert_file = ReadSettingFile(settings.cert);
  if (!cert_file) return cert_file.failure();
  const std::string& pem = cert_file->content;
  mode_t mode = cert_file->mode;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509_AUX(in, nullptr, NoPassphrase, nullptr);
  bool ok = certificate != nullptr && SSL_CTX_use_certificate(context, certificate) == 1;
  X509_free(certificate);
  // The certificates after the first are its chain, up to the CA.
  while (ok) {
    X509* link = PEM_read_bio_X509(in, nullptr, NoPassphrase, nullptr);
    if (link == nullptr) break;
    if (SSL_CTX_add0_chain_cert(context, link) != 1) X509_free(link);
  }
  BIO_free(in);
  ERR_clear_error();
  if (!ok) return failed(Named(settings.cert) + ": no certificate in it (a PEM file)");
  // Without a key file of its own, the key stands in the certificate's file.
  const TlsSetting& key_setting = settings.key.value.empty() ? settings.cert : settings.key;
  std::string key_pem = pem;
  if (!settings.key.value.empty()) {
    Result<SettingFile> key_file = ReadSettingFile(settings.key);
    if (!key_file) return key_file.failure();
    key_pem = std::move(key_file->content);
    mode = key_file->mode;
  }
  in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr);
  BIO_free(in);
  if (key == nullptr) {
    bool encrypted = key_pem.find("ENCRYPTED") != std::string::npos;
    ERR_clear_error();
    return failed(Named(key_setting) + (encrypted ? ": the key is protected by a passphrase, "
                                                    "which this program cannot ask for"
                                                  : ": no private key in it (a PEM file)"));
  }
  ok = SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) {
    return failed(Named(key_setting) + ": the key does not belong to the certificate " +
                  Named(settings.cert));
  }
  if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
    // Said once a run, however often the port is opened.
    static std::set<std::string> warned;
    if (warned.insert(key_setting.value).second) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
      exits.AddReport("kavro-upgrade: warning: other users can read the private key " +
                      Named(key_setting) + " (mode " + octal + "); chmod 600 it");
    }
  }
  return {};
}

bool IsAddress(const std::string& host) {
  // Only whether the text parses matters. The bytes are thrown away, but the buffer must have room
  // for the longer form, the 16 bytes of IPv6.
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// The server's own certificate as the check saw it: after a failed check
// the session keeps none.
struct CheckedCertificate {
  X509* certificate = nullptr;
  ~CheckedCertificate() { X509_free(certificate); }
};

int KeepCertificate(int verified, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* kept = ssl != nullptr ? static_cast<CheckedCertificate*>(SSL_get_app_data(ssl)) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (kept != nullptr && kept->certificate == nullptr && leaf != nullptr &&
      X509_up_ref(leaf) == 1) {
    kept->certificate = leaf;
  }
  return verified;
}

// The server's certificate did not verify: why, in the user's words.
// |name_variable| set the |name| it was checked against, when one did.
std::string VerifyFailure(long result, X509* certificate, const std::string& name,
                          const std::string& name_variable, const TlsSettings& settings) {
  const std::string subject =
      certificate != nullptr ? NameText(X509_get_subject_name(certificate)) : "";
  const std::string trusted = settings.ca.value.empty()
                                  ? std::string("the system's, in ") + kSystemCaFolder +
                                        "; name the server's CA in KAVRO_TLS_CA"
                                  : Named(settings.ca);
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "the server's certificate (" + subject +
             ") comes from an unknown CA: none of the "
             "trusted CAs signed it (" +
             trusted + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const std::string wanted =
          VisibleText(name) + (name_variable.empty() ? "" : " (" + name_variable + ")");
      const std::string names =
          certificate != nullptr ? CertificateNames(certificate) : std::string();
      if (names.empty()) {
        // The subject's common name is no name of the server: only the
        // subject alternative names are.
        return "the server's certificate (" + subject +
               ") names no DNS name or address among its subject alternative names, which "
               "alone name a server: it must name " +
               wanted;
      }
      return "the server's certificate is for another name: it names " + names + ", not " + wanted;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the server's certificate (" + subject + ") expired on " +
             (certificate != nullptr ? TimeText(X509_get0_notAfter(certificate)) : "?");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the server's certificate (" + subject + ") is not valid before " +
             (certificate != nullptr ? TimeText(X509_get0_notBefore(certificate)) : "?") +
             " (is this machine's clock right?)";
    default:
      return "the server's certificate (" + subject +
             ") does not verify: " + X509_verify_cert_error_string(result);
  }
}

// These are the alerts with which a server can object to a client's certificate or to its absence.
// AlertText adds its hint about the certificate settings for these alone.
bool RefusesCertificate(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

// An alert the server sent, or empty when |code| is not one.
std::string AlertText(unsigned long code, const TlsSettings& settings) {
  int reason = ERR_GET_REASON(code);
  if (ERR_GET_LIB(code) != ERR_LIB_SSL || reason < SSL_AD_REASON_OFFSET) return {};
  int alert = reason - SSL_AD_REASON_OFFSET;
  std::string text =
      std::string("the server sent the TLS alert \"") + SSL_alert_desc_string_long(alert) + "\"";
  if (RefusesCertificate(alert)) {
    text += settings.cert.value.empty()
                ? ": it asks for a client certificate (KAVRO_TLS_CERT and KAVRO_TLS_KEY)"
                : ": it refuses the client certificate " + Named(settings.cert);
  }
  return text;
}

// Why the handshake failed, once the certificate's check is ruled out.
std::string HandshakeFailure(int error, int saved_errno, const TlsSettings& settings) {
  unsigned long code = ERR_peek_last_error();
  // Alerts are tried first because they are errors of the SSL part as well; further down they
  // would end in the general message and lose the hint about the client certificate.
  std::string alert = AlertText(code, settings);
  if (!alert.empty()) {
    ERR_clear_error();
    return alert;
  }
  if (error == SSL_ERROR_SYSCALL && code == 0) {
    // Handshake sets errno to 0 before each attempt, so a 0 here means that no system call
    // reported an error, which is taken as a close by the server.
    if (saved_errno == 0 || saved_errno == EPIPE) {
      return "the server closed the connection during the TLS handshake";
    }
    return "the TLS handshake failed: " + ErrorText(saved_errno);
  }
  if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(code)) {
      // What a server without TLS sends does not parse as a TLS record. Which of these errors
      // results depends on the bytes that happen to arrive, so they share one message.
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_RECORD_LENGTH_MISMATCH:
      case SSL_R_UNKNOWN_PROTOCOL:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_UNEXPECTED_RECORD:
        // The fixed texts do not go through LibraryError, so these branches have to empty the
        // queue themselves.
        ERR_clear_error();
        return "the server speaks no TLS (a plain serial server is named rfc2217://)";
      case SSL_R_UNSUPPORTED_PROTOCOL:
        ERR_clear_error();
        return "the server offers only TLS older than 1.2";
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        ERR_clear_error();
        return "the server closed the connection during the TLS handshake";
      default:
        break;
    }
  }
  return "the TLS handshake failed: " + LibraryError();
}

// Adding half a second rounds to the nearest second: 2600000000 ns gives "3 s", 1400000000 ns
// gives "1 s".
std::string Seconds(int64_t ns) { return std::to_string((ns + 500000000) / 1000000000) + " s"; }

// A client's context: TLS 1.2 or later, the server's certificate checked
// against the CAs of |settings|, the client's own certificate where one is
// set. The reason is in the user's words.
Result<SSL_CTX*> MakeClientContext(const TlsSettings& settings, ExitChain& exits) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return Failure::Found("TLS: " + LibraryError());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, KeepCertificate);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  Result<void> loaded = LoadCas(context, settings.ca);
  if (loaded) loaded = LoadClientCertificate(context, settings, exits);
  if (!loaded) {
    SSL_CTX_free(context);
    return loaded.failure();
  }
  return context;
}

// The name the server's certificate must bear, and the setting it came
// from (empty for the host's own name).
struct CertificateName {
  std::string name;
  std::string variable;
};

// The certificate must bear the name the user gave for the server: a
// named host's own, or for an address the name set for it. A port's own
// name (KAVRO_COMn_TLS_NAME) counts for any host; the default for every
// port never stands in for a named host's own name, or one server's
// certificate could pass for another's.
CertificateName CertificateNameFor(const std::string& host, const TlsSettings& settings,
                                   ExitChain& exits, Trace& trace) {
  if (settings.name.value.empty()) return {host, {}};
  if (IsAddress(host) || settings.name.variable.rfind("KAVRO_COM", 0) == 0) {
    return {settings.name.value, settings.name.variable};
  }
  const std::string note = settings.name.variable + " (" + VisibleText(settings.name.value) +
                           ") is ignored for " + VisibleText(host) +
                           ": it applies only to a server given by its address, and the "
                           "certificate of a named server must bear that name";
  trace.Note("tls: " + note);
  // Said once a run, however often the port is opened.
  static std::set<std::string> noted;
  if (noted.insert(host + '\n' + settings.name.value).second) {
    exits.AddReport("kavro-upgrade: note: " + note);
  }
  return {host, {}};
}

}  // namespace

Result<std::unique_ptr<TlsLink>> TlsLink::Handshake(int fd, const std::string& host,
                                                    const TlsSettings& settings,
                                                    int64_t deadline_ns, ExitChain& exits,
                                                    Trace& trace) {
  // Why the handshake failed, in the user's words.
  std::string reason;
  auto failed = [&] { return Failure::Found(reason, host); };
  InitCryptoLibrary();
  ERR_clear_error();
  Result<SSL_CTX*> context = MakeClientContext(settings, exits);
  if (!context) {
    close(fd);
    return Failure::Found(context.failure().reason, host);
  }
  SSL* ssl = SSL_new(*context);
  std::unique_ptr<TlsLink> link(new TlsLink(fd, *context, ssl, settings));
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    reason = "TLS: " + LibraryError();
    return failed();
  }
  const CertificateName certified = CertificateNameFor(host, settings, exits, trace);
  const std::string& name = certified.name;
  const std::string& name_variable = certified.variable;
  // Only the subject alternative names name a server, never the subject's
  // common name; a wildcard stands for a whole label only.
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (IsAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set1_host(ssl, name.c_str());
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  CheckedCertificate checked;
  SSL_set_app_data(ssl, &checked);
  SSL_set_connect_state(ssl);
  trace.Note("tls: handshake with " + VisibleText(name));
  for (;;) {
    errno = 0;
    int result = SSL_do_handshake(ssl);
    if (result == 1) break;
    int saved_errno = errno;
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (MonotonicNs() >= deadline_ns) {
        reason = "the TLS handshake has not finished within " + Seconds(kTlsHandshakeNs) +
                 " (is it a TLS server?)";
        trace.Note("tls: " + reason);
        return failed();
      }
      pollfd watch = {fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      WaitReady(&watch, 1, deadline_ns);
      exits.CheckSignals();
      continue;
    }
    long verified = SSL_get_verify_result(ssl);
    reason = verified != X509_V_OK
                 ? VerifyFailure(verified, checked.certificate, name, name_variable, settings)
                 : HandshakeFailure(error, saved_errno, settings);
    ERR_clear_error();
    trace.Note("tls: " + reason);
    return failed();
  }
  SSL_set_app_data(ssl, nullptr);
  TlsPeer& peer = link->peer_;
  peer.version = SSL_get_version(ssl);
  peer.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  if (X509* certificate = SSL_get0_peer_certificate(ssl)) {
    peer.subject = NameText(X509_get_subject_name(certificate));
    peer.issuer = NameText(X509_get_issuer_name(certificate));
  }
  trace.Note("tls: " + peer.version + ", " + peer.cipher + ", server " + peer.subject +
             ", issued by " + peer.issuer);
  return link;
}

// The settings are kept as a copy of the link's own, since messages about later failures still
// name the certificate and its variable.
TlsLink::TlsLink(int fd, SSL_CTX* context, SSL* ssl, TlsSettings settings)
    : fd_(fd), context_(context), ssl_(ssl), settings_(std::move(settings)) {}

TlsLink::~TlsLink() {
  // The close is announced (close_notify), or ser2net keeps the port busy
  // for a while and the next connection (the speed probe's reopen) gets no
  // answer; it is not waited for: a server that has stopped cannot hold the
  // close up.
  if (ssl_ != nullptr && SSL_is_init_finished(ssl_) == 1) SSL_shutdown(ssl_);
  // The shutdown may have left an error, which must not be charged to the next TLS call of this
  // thread.
  ERR_clear_error();
  SSL_free(ssl_);
  SSL_CTX_free(context_);
  // The socket is closed last because the close_notify goes out through it. SSL_set_fd does not
  // make the session its owner, so SSL_free has not closed it.
  if (fd_ >= 0) close(fd_);
}

// Turns a failed SSL_read or SSL_write into an errno value: EAGAIN to try again, 0 for an orderly
// end, EPROTO for a TLS failure with its text in failure_, otherwise the system's error. It must
// directly follow the failed call, and the caller must have set errno to 0 before that call, or an
// old value would be taken for the cause.
int TlsLink::Failure(int result) {
  int saved_errno = errno;
  int error = SSL_get_error(ssl_, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return EAGAIN;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      // With an empty queue the cause lies in errno. With an entry in it the failure is the
      // library's and is treated like the default case.
      if (ERR_peek_last_error() == 0) {
        ERR_clear_error();
        if (saved_errno == EINTR || saved_errno == EAGAIN) return EAGAIN;
        return saved_errno == 0 ? EPIPE : saved_errno;
      }
      [[fallthrough]];
    default: {
      unsigned long code = ERR_peek_last_error();
      failure_ = AlertText(code, settings_);
      if (failure_.empty()) failure_ = "TLS: " + LibraryError();
      ERR_clear_error();
      return EPROTO;
    }
  }
}

ssize_t TlsLink::Send(const uint8_t* at, size_t count) {
  // A record the socket took in part is finished first, with its own bytes:
  // the library has them already.
  while (!unfinished_.empty()) {
    errno = 0;
    int put = SSL_write(ssl_, unfinished_.data(), static_cast<int>(unfinished_.size()));
    if (put <= 0) {
      errno = Failure(put);
      if (errno == 0) errno = EPIPE;
      return -1;
    }
    unfinished_.erase(unfinished_.begin(), unfinished_.begin() + put);
    records_.push_back({BIO_number_written(SSL_get_wbio(ssl_)), taken_ - unfinished_.size()});
  }
  if (count == 0) return 0;
  errno = 0;
  int put = SSL_write(ssl_, at, static_cast<int>(std::min<size_t>(count, size_t{16} * 1024)));
  if (put > 0) {
    taken_ += static_cast<uint64_t>(put);
    records_.push_back({BIO_number_written(SSL_get_wbio(ssl_)), taken_});
  } else {
    int error = Failure(put);
    if (error != EAGAIN || SSL_want_write(ssl_) == 0) {
      errno = error == 0 ? EPIPE : error;
      return -1;
    }
    // The library made a record of these bytes and put part of it on the
    // socket: they are taken, and the record is finished by the next call.
    size_t made = std::min<size_t>(count, size_t{16} * 1024);
    unfinished_.assign(at, at + made);
    taken_ += made;
    put = static_cast<int>(made);
  }
  if (records_.size() > kMostRecords) {
    arrived_ = records_.front().taken_end;
    records_.pop_front();
  }
  return put;
}

// Follows read(): a positive count, 0 when the server has ended the connection, or -1 with errno
// set.
ssize_t TlsLink::Receive(uint8_t* at, size_t count) {
  errno = 0;
  // SSL_read takes its length as an int, so a larger count is cut to a value that fits.
  int got = SSL_read(ssl_, at, static_cast<int>(std::min<size_t>(count, 1 << 30)));
  if (got > 0) return got;
  int error = Failure(got);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

// The library may hold bytes it has already read from the socket. poll() does not see those, so
// this has to be asked before waiting for the socket.
bool TlsLink::Pending() const { return SSL_has_pending(ssl_) == 1; }

long TlsLink::Unsent() {
  int queued = 0;
  if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return -1;
  const uint64_t written = BIO_number_written(SSL_get_wbio(ssl_));
  const uint64_t acknowledged =
      written - std::min<uint64_t>(written, static_cast<uint64_t>(queued));
  while (!records_.empty() && records_.front().wire_end <= acknowledged) {
    arrived_ = records_.front().taken_end;
    records_.pop_front();
  }
  return static_cast<long>(taken_ - arrived_);
}

std::string TlsLink::EarlyCloseText() const {
  // In TLS 1.3 the client finishes its handshake before the server has checked the client's
  // certificate, so a refusal can show up only after Handshake has reported success.
  return "the server closed the line right after the TLS handshake: it may refuse " +
         (settings_.cert.value.empty()
              ? std::string("a client without a certificate (none is set: KAVRO_TLS_CERT and "
                            "KAVRO_TLS_KEY)")
              : "the client certificate " + Named(settings_.cert)) +
         ", or another client has the port already";
}

std::string TlsLink::FailureText(int error) const {
  // failure_ holds the text of the last TLS failure and fits EPROTO alone; other errors are worded
  // by the base class.
  if (error == EPROTO && !failure_.empty()) return failure_;
  return ServerLink::FailureText(error);
}

}  // namespace kavro
