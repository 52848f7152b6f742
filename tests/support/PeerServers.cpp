#include "tests/support/PeerServers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace peers {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kLogName = "peer.log";

// Folders searched after PATH: the daemons live in sbin, which a CI shell or a
// non-login root shell may leave out of PATH.
const char* const kExtraBinDirs = "/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";

std::string ResolveBinary(const std::string& Binary) {
  if (Binary.find('/') != std::string::npos) {
    return access(Binary.c_str(), X_OK) == 0 ? Binary : std::string();
  }
  const char* Env = std::getenv("PATH");
  std::string Dirs = std::string(Env ? Env : "") + ":" + kExtraBinDirs;
  std::stringstream In(Dirs);
  std::string Dir;
  while (std::getline(In, Dir, ':')) {
    if (Dir.empty()) {
      continue;
    }
    std::string Candidate = Dir + "/" + Binary;
    struct stat St;
    if (stat(Candidate.c_str(), &St) == 0 && S_ISREG(St.st_mode) &&
        access(Candidate.c_str(), X_OK) == 0) {
      return Candidate;
    }
  }
  return std::string();
}

bool Writable(const fs::path& Dir) {
  std::error_code Ec;
  fs::create_directories(Dir, Ec);
  return fs::is_directory(Dir, Ec) && access(Dir.c_str(), W_OK) == 0;
}

// Scratch folders go beside the test program, i.e. inside the build folder, so a
// failed run leaves its configs and logs where the build is; /tmp is the fallback.
const std::string& ScratchRoot() {
  static const std::string Root = [] {
    std::error_code Ec;
    fs::path Exe = fs::read_symlink("/proc/self/exe", Ec);
    if (!Ec && Writable(Exe.parent_path() / "peer-tmp")) {
      return (Exe.parent_path() / "peer-tmp").string();
    }
    fs::path Tmp = fs::temp_directory_path(Ec);
    if (Ec) {
      Tmp = "/tmp";
    }
    if (Writable(Tmp / "netcam-peer-tmp")) {
      return (Tmp / "netcam-peer-tmp").string();
    }
    return Tmp.string();
  }();
  return Root;
}

std::string MakeScratch(const std::string& Label) {
  std::string Template = ScratchRoot() + "/" + Label + "-XXXXXX";
  if (mkdtemp(Template.data()) == nullptr) {
    throw PeerStartError("cannot create a scratch folder " + Template + ": " + strerror(errno));
  }
  return Template;
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  Out.close();
  if (!Out) {
    throw PeerStartError("cannot write " + Path);
  }
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

sockaddr_in Loopback(int Port) {
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(static_cast<uint16_t>(Port));
  inet_pton(AF_INET, kPeerHost, &Addr.sin_addr);
  return Addr;
}

// The kernel hands out a port nobody holds right now; the peer binds it a moment
// later, and the start loop copes with losing that race.
int FreePort() {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    throw PeerStartError(std::string("socket: ") + strerror(errno));
  }
  sockaddr_in Addr = Loopback(0);
  socklen_t Len = sizeof Addr;
  if (bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) {
    int Err = errno;
    close(Fd);
    throw PeerStartError(std::string("cannot find a free port: ") + strerror(Err));
  }
  close(Fd);
  return ntohs(Addr.sin_port);
}

bool CanConnect(int Port) {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    return false;
  }
  sockaddr_in Addr = Loopback(Port);
  int Rc;
  do {
    Rc = connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr);
  } while (Rc != 0 && errno == EINTR);
  close(Fd);
  return Rc == 0;
}

enum class Owner { Ours, Foreign, Unknown };

// A successful connect proves only that someone listens on the port. The socket
// inodes listening on 127.0.0.1:Port (from /proc/net/tcp) tell whether it is the
// process we spawned, or a stranger that took the port before our peer could.
Owner ListenerOwner(pid_t Pid, int Port) {
  std::ifstream Table("/proc/net/tcp");
  if (!Table) {
    return Owner::Unknown;
  }
  sockaddr_in Addr = Loopback(Port);
  char Want[32];
  // /proc prints the address as the raw 32-bit word in host order, then the port.
  std::snprintf(Want, sizeof Want, "%08X:%04X", static_cast<unsigned>(Addr.sin_addr.s_addr),
                static_cast<unsigned>(Port));
  std::vector<std::string> Inodes;
  std::string Line;
  std::getline(Table, Line);
  while (std::getline(Table, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout, Inode;
    Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >>
        Timeout >> Inode;
    if (Local == Want && State == "0A") {
      Inodes.push_back("socket:[" + Inode + "]");
    }
  }
  if (Inodes.empty()) {
    return Owner::Unknown;
  }
  std::string FdDir = "/proc/" + std::to_string(Pid) + "/fd";
  DIR* Dir = opendir(FdDir.c_str());
  if (Dir == nullptr) {
    return Owner::Unknown;
  }
  Owner Result = Owner::Foreign;
  while (dirent* Entry = readdir(Dir)) {
    char Target[64];
    std::string Link = FdDir + "/" + Entry->d_name;
    ssize_t N = readlink(Link.c_str(), Target, sizeof Target - 1);
    if (N <= 0) {
      continue;
    }
    Target[N] = '\0';
    for (const std::string& Inode : Inodes) {
      if (Inode == Target) {
        Result = Owner::Ours;
      }
    }
  }
  closedir(Dir);
  return Result;
}

// The peer gets its own process group (so a stop reaches its workers too), an
// empty signal mask and default handlers for the signals a test runner may have
// ignored, no descriptors of ours beyond stdin/stdout/stderr (an inherited
// listening socket would keep a test's port open after the test closed it),
// stdin from /dev/null and stdout+stderr into the log.
pid_t Spawn(const std::string& Path, const std::vector<std::string>& Args, const std::string& Dir) {
  std::string LogPath = Dir + "/" + kLogName;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&Actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
  posix_spawn_file_actions_addchdir_np(&Actions, Dir.c_str());

  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  posix_spawnattr_setflags(&Attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&Attr, 0);
  sigset_t Mask;
  sigemptyset(&Mask);
  posix_spawnattr_setsigmask(&Attr, &Mask);
  sigset_t Defaults;
  sigemptyset(&Defaults);
  for (int Sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&Defaults, Sig);
  }
  posix_spawnattr_setsigdefault(&Attr, &Defaults);

  std::vector<char*> Argv;
  for (const std::string& Arg : Args) {
    Argv.push_back(const_cast<char*>(Arg.c_str()));
  }
  Argv.push_back(nullptr);

  pid_t Pid = -1;
  int Rc = posix_spawn(&Pid, Path.c_str(), &Actions, &Attr, Argv.data(), environ);
  posix_spawnattr_destroy(&Attr);
  posix_spawn_file_actions_destroy(&Actions);
  if (Rc != 0) {
    throw PeerStartError("cannot start " + Path + ": " + strerror(Rc));
  }
  return Pid;
}

} // namespace

int LiveGroupMembers(pid_t Group) {
  int Count = 0;
  DIR* Proc = opendir("/proc");
  if (Proc == nullptr) {
    return 0;
  }
  while (dirent* Entry = readdir(Proc)) {
    if (Entry->d_name[0] < '1' || Entry->d_name[0] > '9') {
      continue;
    }
    std::ifstream Stat(std::string("/proc/") + Entry->d_name + "/stat");
    std::string Line;
    size_t CommEnd;
    if (!std::getline(Stat, Line) || (CommEnd = Line.rfind(')')) == std::string::npos) {
      continue;
    }
    // After "pid (comm)": state ppid pgrp ...
    std::istringstream Fields(Line.substr(CommEnd + 1));
    char State = 0;
    long Parent = 0, ProcessGroup = 0;
    Fields >> State >> Parent >> ProcessGroup;
    if (ProcessGroup == Group && State != 'Z' && State != 'X') {
      ++Count;
    }
  }
  closedir(Proc);
  return Count;
}

namespace {

enum class Readiness { Ready, Exited, PortTaken, TimedOut };

Readiness WaitUntilReady(const PeerServer& Server) {
  auto Deadline = Clock::now() + std::chrono::milliseconds(kPeerStartTimeoutMs);
  for (;;) {
    if (!Server.Running()) {
      return Readiness::Exited;
    }
    if (CanConnect(Server.Port())) {
      return ListenerOwner(Server.Pid(), Server.Port()) == Owner::Foreign ? Readiness::PortTaken
                                                                          : Readiness::Ready;
    }
    if (Clock::now() >= Deadline) {
      return Readiness::TimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeerPollIntervalMs));
  }
}

// Builds the argument list (after the program path) and writes any config into
// the scratch folder, for a peer that is to listen on Port.
using PrepareFn = std::function<std::vector<std::string>(int Port, const std::string& Dir)>;

std::unique_ptr<PeerServer> StartPeer(const std::string& Name, const char* Binary,
                                      const PrepareFn& Prepare) {
  std::string Path = ResolveBinary(Binary);
  if (Path.empty()) {
    throw PeerStartError(Name + ": " + Binary + " not found in PATH or the sbin folders");
  }
  std::string Failures;
  for (int Attempt = 1; Attempt <= kPeerStartAttempts; ++Attempt) {
    std::string Dir = MakeScratch(Name);
    int Port = 0;
    pid_t Pid = -1;
    try {
      Port = FreePort();
      std::vector<std::string> Args = Prepare(Port, Dir);
      Args.insert(Args.begin(), Path);
      Pid = Spawn(Path, Args, Dir);
    } catch (...) {
      std::error_code Ec;
      fs::remove_all(Dir, Ec);
      throw;
    }
    auto Server = std::make_unique<PeerServer>(Name, Pid, Port, Dir);
    Readiness State = WaitUntilReady(*Server);
    if (State == Readiness::Ready) {
      return Server;
    }
    const char* Why = State == Readiness::Exited      ? "exited"
                      : State == Readiness::PortTaken ? "port taken by another process"
                                                      : "port not accepting connections in time";
    Failures += "attempt " + std::to_string(Attempt) + " on port " + std::to_string(Port) + ": " +
                Why + "\n" + Server->Log() + "\n";
    // A peer that hangs would hang on a fresh port too.
    if (State == Readiness::TimedOut) {
      break;
    }
  }
  throw PeerStartError(Name + " did not start:\n" + Failures);
}

std::string Quoted(const std::string& Path) {
  return "\"" + Path + "\"";
}

std::string TlsConfig(const NginxOptions& Opts) {
  if (Opts.TlsCertificate.empty()) {
    return {};
  }
  std::ostringstream C;
  C << "    ssl_certificate " << Quoted(Opts.TlsCertificate) << ";\n"
    << "    ssl_certificate_key " << Quoted(Opts.TlsKey) << ";\n"
    << "    ssl_protocols " << (Opts.TlsProtocols.empty() ? "TLSv1.2 TLSv1.3" : Opts.TlsProtocols)
    << ";\n"
    // Every connection makes a full handshake, as a fresh client would.
    << "    ssl_session_cache off;\n"
    << "    ssl_session_tickets off;\n";
  return C.str();
}

std::string NginxConfig(int Port, const std::string& Dir, const std::string& RootDir,
                        const NginxOptions& Opts) {
  std::string Root = RootDir;
  while (Root.size() > 1 && Root.back() == '/') {
    Root.pop_back();
  }
  std::ostringstream C;
  // Workers running as root can read any test root, whatever its mode.
  if (geteuid() == 0) {
    C << "user root;\n";
  }
  C << "worker_processes " << Opts.WorkerProcesses << ";\n"
    << "pid " << Quoted(Dir + "/nginx.pid") << ";\n"
    << "error_log stderr notice;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  access_log off;\n"
    << "  client_body_temp_path " << Quoted(Dir + "/body") << ";\n"
    << "  proxy_temp_path " << Quoted(Dir + "/proxy") << ";\n"
    << "  fastcgi_temp_path " << Quoted(Dir + "/fastcgi") << ";\n"
    << "  uwsgi_temp_path " << Quoted(Dir + "/uwsgi") << ";\n"
    << "  scgi_temp_path " << Quoted(Dir + "/scgi") << ";\n"
    << "  types {\n"
    << "    text/html html htm;\n"
    << "    text/plain txt;\n"
    << "    image/jpeg jpg jpeg;\n"
    << "  }\n"
    << "  default_type application/octet-stream;\n"
    << "  sendfile " << (Opts.Sendfile ? "on" : "off") << ";\n"
    << "  tcp_nopush on;\n"
    << "  keepalive_timeout " << (Opts.KeepAlive ? "60s" : "0") << ";\n"
    << "  keepalive_requests 100000;\n"
    << "  server {\n"
    << "    listen " << kPeerHost << ":" << Port << (Opts.TlsCertificate.empty() ? "" : " ssl")
    << ";\n"
    << "    server_name peer;\n"
    << "    root " << Quoted(Root) << ";\n"
    << "    location / { }\n"
    << "    location /moved/ { rewrite ^/moved(/.*)$ $1 permanent; }\n"
    << "    location /moved-rel/ {\n"
    << "      absolute_redirect off;\n"
    << "      rewrite ^/moved-rel(/.*)$ $1 permanent;\n"
    << "    }\n"
    // The addition filter drops Content-Length without touching the bytes, so the
    // answer goes out chunked; without sendfile the chunks follow the 32 KiB output
    // buffers instead of one chunk per file.
    << "    location /chunked/ {\n"
    << "      alias " << Quoted(Root + "/") << ";\n"
    << "      sendfile off;\n"
    << "      addition_types *;\n"
    << "      add_after_body /.peer-empty;\n"
    << "    }\n"
    << "    location = /.peer-empty { internal; alias " << Quoted(Dir + "/empty") << "; }\n"
    << "    location /close/ {\n"
    << "      alias " << Quoted(Root + "/") << ";\n"
    << "      keepalive_timeout 0;\n"
    << "    }\n"
    << TlsConfig(Opts) << Opts.ExtraServerConfig << "\n"
    << "  }\n"
    << "}\n";
  return C.str();
}

} // namespace

PeerServer::PeerServer(std::string Name, pid_t Pid, int Port, std::string Dir)
    : FName(std::move(Name)), FPid(Pid), FPort(Port), FDir(std::move(Dir)) {}

PeerServer::~PeerServer() {
  Stop();
  const char* Keep = std::getenv("NETCAM_PEER_KEEP");
  if (Keep == nullptr || *Keep == '\0' || std::string(Keep) == "0") {
    std::error_code Ec;
    fs::remove_all(FDir, Ec);
  }
}

std::string PeerServer::Url(const std::string& Path) const {
  return std::string("http://") + kPeerHost + ":" + std::to_string(FPort) + Path;
}

bool PeerServer::Running() const {
  if (FStopped) {
    return false;
  }
  // WNOWAIT leaves the zombie in place: while it exists the process group id
  // cannot be handed to anyone else, so Stop can still signal the group safely.
  siginfo_t Info{};
  int Rc;
  do {
    Rc = waitid(P_PID, static_cast<id_t>(FPid), &Info, WEXITED | WNOHANG | WNOWAIT);
  } while (Rc != 0 && errno == EINTR);
  return Rc == 0 && Info.si_pid == 0;
}

std::string PeerServer::Log() const {
  return ReadFile(FDir + "/" + kLogName);
}

void PeerServer::Stop() {
  if (FStopped) {
    return;
  }
  kill(-FPid, SIGTERM);
  auto Deadline = Clock::now() + std::chrono::milliseconds(kPeerStopGraceMs);
  while (Running() && Clock::now() < Deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever is left of the group (a stuck leader, children still winding down)
  // goes now. Children orphaned by the leader cannot be reaped here, so wait until
  // none of them runs any more.
  kill(-FPid, SIGKILL);
  Deadline = Clock::now() + std::chrono::milliseconds(kPeerStopGraceMs);
  while (LiveGroupMembers(FPid) > 0 && Clock::now() < Deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int Status;
  while (waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
  }
  FStopped = true;
}

bool PeerAvailable(const char* Binary) {
  return !ResolveBinary(Binary).empty();
}

std::unique_ptr<PeerServer> StartNginx(const std::string& RootDir, const NginxOptions& Opts) {
  return StartPeer("nginx", "nginx", [&](int Port, const std::string& Dir) {
    WriteFile(Dir + "/empty", "");
    WriteFile(Dir + "/nginx.conf", NginxConfig(Port, Dir, RootDir, Opts));
    // -p keeps every relative path nginx might use inside the scratch folder.
    return std::vector<std::string>{"-p", Dir + "/",    "-c", Dir + "/nginx.conf",
                                    "-g", "daemon off;"};
  });
}

std::unique_ptr<PeerServer> StartTinyproxy(const TinyproxyOptions& Opts) {
  return StartPeer("tinyproxy", "tinyproxy", [&](int Port, const std::string& Dir) {
    // Only numeric loopback targets pass, so a test that gets a URL wrong can never
    // make the proxy reach out or look a name up.
    WriteFile(Dir + "/filter", "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$\n");
    std::ostringstream C;
    C << "Port " << Port << "\n"
      << "Listen " << kPeerHost << "\n"
      << "Bind " << kPeerHost << "\n"
      << "Timeout 60\n"
      << "MaxClients 100\n"
      << "Allow " << kPeerHost << "\n"
      << "LogLevel Info\n"
      << "DisableViaHeader Yes\n"
      << "FilterType ere\n"
      << "Filter " << Quoted(Dir + "/filter") << "\n"
      << "FilterDefaultDeny Yes\n";
    // No ConnectPort line at all lets CONNECT reach every port.
    if (!Opts.BasicAuthUser.empty()) {
      C << "BasicAuth " << Opts.BasicAuthUser << " " << Opts.BasicAuthPass << "\n";
    }
    for (int Allowed : Opts.ConnectPorts) {
      C << "ConnectPort " << Allowed << "\n";
    }
    WriteFile(Dir + "/tinyproxy.conf", C.str());
    return std::vector<std::string>{"-d", "-c", Dir + "/tinyproxy.conf"};
  });
}

std::unique_ptr<PeerServer> StartMicrosocks(const std::string& User, const std::string& Pass) {
  return StartPeer("microsocks", "microsocks", [&](int Port, const std::string&) {
    std::vector<std::string> Args{"-i", kPeerHost, "-p", std::to_string(Port), "-b", kPeerHost};
    if (!User.empty()) {
      Args.insert(Args.end(), {"-u", User, "-P", Pass});
    }
    return Args;
  });
}

std::unique_ptr<PeerServer> StartLighttpd(const std::string& RootDir, const std::string& User,
                                          const std::string& Password) {
  return StartPeer("lighttpd", "lighttpd", [&](int Port, const std::string& Dir) {
    WriteFile(Dir + "/users", User + ":" + Password + "\n");
    auto Login = [](const char* Method, const char* Algorithm) {
      std::string L = std::string("(\"method\" => \"") + Method + "\", ";
      if (Algorithm != nullptr)
        L += std::string("\"algorithm\" => \"") + Algorithm + "\", ";
      return L + "\"realm\" => \"cam\", \"require\" => \"valid-user\")";
    };
    std::ostringstream C;
    C << "server.document-root = " << Quoted(RootDir) << "\n"
      << "server.port = " << Port << "\n"
      << "server.bind = \"" << kPeerHost << "\"\n"
      << "server.errorlog = " << Quoted(Dir + "/error.log") << "\n"
      << "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_accesslog\")\n"
      << "accesslog.filename = " << Quoted(Dir + "/access.log") << "\n"
      << "accesslog.format = \"%r %s\"\n"
      << "auth.backend = \"plain\"\n"
      << "auth.backend.plain.userfile = " << Quoted(Dir + "/users") << "\n"
      << "auth.require = (\"/md5/\" => " << Login("digest", "MD5") << ",\n"
      << "                \"/sha256/\" => " << Login("digest", "SHA-256") << ",\n"
      << "                \"/basic/\" => " << Login("basic", nullptr) << ")\n";
    WriteFile(Dir + "/lighttpd.conf", C.str());
    return std::vector<std::string>{"-D", "-f", Dir + "/lighttpd.conf"};
  });
}

std::unique_ptr<PeerServer> StartDante() {
  return StartPeer("danted", "danted", [&](int Port, const std::string& Dir) {
    std::ostringstream C;
    C << "logoutput: stderr\n"
      << "internal: " << kPeerHost << " port = " << Port << "\n"
      << "external: " << kPeerHost << "\n"
      << "clientmethod: none\n"
      << "socksmethod: none\n";
    if (geteuid() == 0) {
      C << "user.privileged: root\n"
        << "user.unprivileged: nobody\n";
    }
    C << "client pass {\n"
      << "  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
      << "  log: error connect\n"
      << "}\n"
      // Never reached in practice (the default is to block), but it makes danted log
      // the destination it parsed, which shows how it reads a SOCKS 4A request.
      << "socks block {\n"
      << "  from: 127.0.0.0/8 to: 0.0.0.0/8\n"
      << "  log: connect error\n"
      << "}\n"
      << "socks pass {\n"
      << "  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
      << "  command: connect\n"
      << "  protocol: tcp\n"
      << "  log: error connect\n"
      << "}\n";
    WriteFile(Dir + "/danted.conf", C.str());
    // Without -D danted stays in the foreground.
    return std::vector<std::string>{"-f", Dir + "/danted.conf", "-p", Dir + "/danted.pid"};
  });
}

ScratchDir::ScratchDir(const std::string& Label) : FPath(MakeScratch(Label)) {}

ScratchDir::~ScratchDir() {
  std::error_code Ec;
  fs::remove_all(FPath, Ec);
}

std::string ScratchDir::Write(const std::string& Name, const std::string& Bytes) const {
  fs::path Full = fs::path(FPath) / Name;
  fs::create_directories(Full.parent_path());
  WriteFile(Full.string(), Bytes);
  return Full.string();
}

} // namespace peers
