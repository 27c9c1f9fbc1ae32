/*
 * Serves the gateway over HTTP with libmicrohttpd. ListeningSockets yields the sockets, and
 * TServer::Start runs one daemon on each, with a thread per connection. The library calls Access
 * several times per request: once for the headers, once per piece of body and once at the end,
 * when gateway.Handle gives the answer that Send queues. A TPending carries the request between
 * these calls until Completed frees it. Along the way the callbacks report each connection's
 * progress to the shared TDeadlines, so that object must outlive the daemons.
 */
#include "gateway/server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "queue/spool.h"

namespace gateway {

namespace {

// A body past the limit is read and thrown away up to this much, so that the
// client sees the 413 rather than a reset; beyond it the connection is closed.
constexpr size_t kDrainLimit = 1024 * 1024;
// The request line and headers of one request.
constexpr size_t kConnectionMemory = 32 * 1024;

// A request being received: what the endpoints need, gathered as it comes.
struct TPending {
  TRequest Request;
  // Counts all body bytes, including those thrown away, whereas Request.Body stops growing at the
  // limit.
  size_t Received = 0;
};

std::string Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

std::string ClientOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // The "?" stays when there is no address. NI_NUMERICHOST below gives the address as digits, so
  // no name lookup delays the request.
  char host[NI_MAXHOST] = "?";
  if (info && info->client_addr) {
    const socklen_t length = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ::getnameinfo(info->client_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  }
  return host;
}

MHD_Result Send(MHD_Connection* connection, const TAnswer& answer) {
  // The library must copy the body because the answer may be gone before it is sent. The
  // const_cast only suits the parameter's type.
  MHD_Response* response = MHD_create_response_from_buffer(answer.Body.size(), const_cast<char*>(answer.Body.data()),
                                                            MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType.c_str());
  for (const auto& [name, value] : answer.Headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, answer.Code, response);
  // Drops this function's own reference; the queued response keeps another until it is sent.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result FormField(void* context, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                     const char* data, uint64_t offset, size_t size) {
  auto& fields = *static_cast<TFormFields*>(context);
  // A long value comes in pieces, each after the first with its offset.
  if (offset == 0 || fields.empty() || fields.back().first != key) fields.emplace_back(key, "");
  fields.back().second.append(data ? data : "", size);
  return MHD_YES;
}

bool DecodeForm(MHD_Connection* connection, TRequest& request) {
  MHD_PostProcessor* processor = MHD_create_post_processor(connection, 16 * 1024, FormField, &request.Form);
  if (!processor) return false;
  const bool decoded = request.Body.empty() ||
                       MHD_post_process(processor, request.Body.data(), request.Body.size()) == MHD_YES;
  // The destroy call stands left of && so that it runs even when decoding failed; it can itself
  // report a form that ended badly.
  return MHD_destroy_post_processor(processor) == MHD_YES && decoded;
}

MHD_Result Access(void* context, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* upload, size_t* upload_size, void** request_context) {
  auto& server = *static_cast<TServer::TContext*>(context);
  TGateway& gateway = *server.Gateway;
  auto* pending = static_cast<TPending*>(*request_context);
  // The first call has no context yet and brings only the headers. Returning MHD_YES without an
  // answer asks for the body.
  if (!pending) {
    pending = new TPending;
    *request_context = pending;
    TRequest& request = pending->Request;
    request.Method = method;
    request.Path = url;
    request.Client = ClientOf(connection);
    request.ContentType = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.Authorization = Header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    request.IdempotencyKey = Header(connection, "Idempotency-Key");
    for (const char* name : {"to", "route"}) {
      if (const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name)) {
        request.Query[name] = value;
      }
    }
    const std::string length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // A declared length over 1 MiB is answered at once, without reading the body. strtoull gives
    // its largest value on overflow, so an absurd length lands here too. A body sent without a
    // length is caught by the count below.
    if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kDrainLimit) {
      request.TooLarge = true;
      return Send(connection, gateway.Handle(request));
    }
    return MHD_YES;
  }
  TRequest& request = pending->Request;
  if (*upload_size) {
    pending->Received += *upload_size;
    // A body of exactly 65536 bytes is kept. One byte more sets TooLarge and frees what was
    // gathered, and the remaining pieces are only counted.
    if (!request.TooLarge && request.Body.size() + *upload_size <= kMaxBody) {
      request.Body.append(upload, *upload_size);
    } else if (!request.TooLarge) {
      request.TooLarge = true;
      std::string().swap(request.Body);
    }
    *upload_size = 0;
    // Setting the size to 0 above tells the library that the piece was consumed. MHD_NO closes the
    // connection without an answer.
    return pending->Received > kDrainLimit ? MHD_NO : MHD_YES;
  }
  server.Deadlines->Received(connection);
  std::string type = request.ContentType;
  // Media types ignore case but find does not. The unsigned char matters because tolower is
  // undefined for negative values.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!request.TooLarge && type.find("application/x-www-form-urlencoded") != std::string::npos &&
      !DecodeForm(connection, request)) {
    request.Form.clear();
    request.Form.emplace_back("", "");  // refused as a field of no name
  }
  return Send(connection, gateway.Handle(request));
}

void Completed(void* context, MHD_Connection* connection, void** request_context, MHD_RequestTerminationCode) {
  // Runs for requests that were cut off as well as answered ones, so this is the one place that
  // frees the TPending. Deleting a null pointer does nothing.
  delete static_cast<TPending*>(*request_context);
  *request_context = nullptr;
  static_cast<TServer::TContext*>(context)->Deadlines->Answered(connection);
}

void ConnectionEvent(void* context, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  TDeadlines& deadlines = *static_cast<TServer::TContext*>(context)->Deadlines;
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    deadlines.Closed(connection);
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info) deadlines.Started(connection, info->connect_fd);
}

void LogLibrary(void*, const char* format, va_list arguments) {
  char line[512];
  // Longer messages are cut to 511 characters. Line breaks at the end are removed because Log adds
  // its own.
  std::vsnprintf(line, sizeof line, format, arguments);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Log(text);
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The descriptors systemd passed (LISTEN_PID is this process), from 3 on.
std::vector<int> HandedOver() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  std::vector<int> sockets;
  // The variables can be inherited from a parent process, so they count only when the pid is this
  // one. LISTEN_FDS=2 then gives descriptors 3 and 4.
  if (!pid || !count || std::strtol(pid, nullptr, 10) != ::getpid()) return sockets;
  const long n = std::strtol(count, nullptr, 10);
  for (long i = 0; i < n && i < 64; ++i) sockets.push_back(3 + static_cast<int>(i));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return sockets;
}

std::string Bind(const std::string& address, std::vector<int>& sockets) {
  // The last colon splits off the port, as an IPv6 address has colons of its own: "[::1]:8460"
  // gives "[::1]" and "8460", and the brackets are then removed.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return address + ": give ADDRESS:PORT";
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  // The checks for length and digits come before stoi, which would throw on an empty, non-numeric
  // or huge port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return address + ": the port must be a number from 1 to 65535";
  }
  addrinfo hints{};
  // Only numeric addresses are taken, so a host name such as "localhost" is an error here, not a
  // DNS query.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); code != 0) {
    return address + ": " + ::gai_strerror(code);
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  std::string reason;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (found->ai_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The reason is made before close, which could change errno.
    reason = "cannot listen on " + address + ": " + queue::SystemText(errno);
    if (fd >= 0) ::close(fd);
  } else {
    sockets.push_back(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

}  // namespace

std::string ListeningSockets(const std::vector<std::string>& listen, std::vector<int>& sockets) {
  sockets = HandedOver();
  // Sockets from systemd win, and the configured addresses are then ignored.
  if (!sockets.empty()) return "";
  const std::vector<std::string> addresses = listen.empty() ? std::vector<std::string>{kDefaultListen} : listen;
  for (const auto& address : addresses) {
    if (std::string reason = Bind(address, sockets); !reason.empty()) {
      // All or nothing: if the second address fails, the socket of the first is closed too.
      for (const int fd : sockets) ::close(fd);
      sockets.clear();
      return reason;
    }
  }
  return "";
}

std::string TServer::Start(const std::vector<int>& sockets, const TSettings& settings) {
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                   MHD_USE_ERROR_LOG;
  if (!settings.Certificate.empty()) {
    const auto certificate = ReadWhole(settings.Certificate);
    const auto key = ReadWhole(settings.Key);
    if (!certificate) return "cannot read the certificate " + settings.Certificate;
    if (!key) return "cannot read the key " + settings.Key;
    certificate_ = *certificate;
    key_ = *key;
    flags |= MHD_USE_TLS;
  }
  deadlines_ = std::make_unique<TDeadlines>(std::chrono::seconds(settings.Timeout));
  // Set before the first daemon starts, since a request can arrive at once and Access reads it
  // through this pointer.
  context_ = {&gateway_, deadlines_.get()};
  for (const int fd : sockets) {
    MHD_OptionItem tls[] = {{MHD_OPTION_HTTPS_MEM_CERT, 0, certificate_.data()},
                            {MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()},
                            {MHD_OPTION_END, 0, nullptr}};
    // The options are variadic, so nothing converts them: each value must already have the type
    // the library reads, hence the casts. The logger comes first so that complaints about later
    // options reach it. The limits hold per daemon: with two sockets, MaxConnections applies to
    // each. Without a certificate, tls + 2 points at the end marker, so no TLS option is passed.
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, Access, &context_, MHD_OPTION_EXTERNAL_LOGGER, LogLibrary, nullptr,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(settings.MaxConnections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(settings.ConnectionsPerClient),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(settings.Timeout),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, Completed, &context_,
        MHD_OPTION_NOTIFY_CONNECTION, ConnectionEvent, &context_,
        MHD_OPTION_ARRAY, certificate_.empty() ? tls + 2 : tls, MHD_OPTION_END);
    if (!daemon) {
      // Stops the daemons already running on earlier sockets, so a failed start serves nothing.
      Stop();
      return "cannot serve the socket " + std::to_string(fd) + (certificate_.empty() ? "" : " (is the certificate and key valid?)");
    }
    daemons_.push_back(daemon);
  }
  return "";
}

void TServer::Stop() {
  // Stopping a daemon ends its connections and waits for its threads, whose callbacks still use
  // the deadlines; these may be released only afterwards.
  for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
  deadlines_.reset();
}

}  // namespace gateway
