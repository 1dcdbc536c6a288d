// qetpack mount: a read-only FUSE file system whose tree is the one extract --all writes, over the
// winner of every key (or one archive's entries), read and decompressed on demand.
#include "verbs/mount.h"

// FUSE is Linux-only and its callbacks speak the system's own types (struct stat, open flags, errno),
// so this verb is the one place outside the system layer that includes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive_lookups.h"   // key_text, SpanCursor
#include "formats/manifest.h"  // entry_path
#include "quillmoor_content/display.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/layered_resolver.h"

#if QETPACK_HAVE_FUSE
#define FUSE_USE_VERSION 35
#include <fuse.h>
#endif

namespace qetpack {

#if !QETPACK_HAVE_FUSE

bool mount_supported() noexcept { return false; }

Outcome run_mount(const MountCommand&) {
  return fail(quillmoor::content::ChainError(
      "this qetpack was built without FUSE 3 (libfuse3-dev): mount is not available"));
}

#else

namespace {

using quillmoor::content::ChainError;
using quillmoor::content::ContentRepository;
using quillmoor::content::display_path;
using quillmoor::dat::ByteBuffer;
using quillmoor::dat::DatError;
using quillmoor::dat::NamespaceSpan;
using quillmoor::dat::QetReader;

// The cache of decompressed pieces: a few, and few bytes. A piece larger than the bound (an entry
// stored as one large frame) is still kept, alone, so that a reader going through it does not
// decompress it again for every read.
constexpr std::size_t kCachePieces = 8;
constexpr std::size_t kCacheBytes = std::size_t{64} << 20;
// A compressed entry with more frames than this is read as one piece: its piece list would cost
// more than it saves.
constexpr std::size_t kMaxPieces = 4096;

// An archive and what it was when mounted: a change underneath is an error, never other bytes.
struct Archive {
  std::string path;  // as shown
  std::string absolute;
  std::shared_ptr<const QetReader> reader;
  struct stat seen;
};

// One file of the tree: an index record, reduced to what reading it needs.
struct File {
  std::uint32_t file_id;
  std::uint32_t nth;  // 0, or the n of extract --all's ".n" for the n-th record of a repeated key
  std::uint64_t offset;
  std::uint32_t size;
  std::uint32_t comp_size;
  std::uint32_t label;  // index into Tree::labels
  std::uint16_t archive;
  std::uint8_t flags;

  QetReader::EntryInfo info() const {
    return QetReader::EntryInfo{{}, file_id, offset, size, comp_size, flags, 0, 0};
  }
  // What reading gives: a plain entry is its stored bytes, whatever the index says.
  std::uint64_t length() const { return info().is_compressed() ? size : comp_size; }
  std::string name() const {
    return nth == 0 ? fmt::format("0x{:08X}", file_id) : fmt::format("0x{:08X}.{}", file_id, nth);
  }
};

struct Folder {
  std::map<std::string, std::size_t, std::less<> > folders;  // name -> index into Tree::folders
  std::vector<File> files;                                   // by file id, then nth
};

struct Tree {
  std::vector<Archive> archives;  // precedence order
  std::vector<std::string> labels;
  std::vector<Folder> folders{1};  // 0 is the root
  struct stat root_seen;
  uid_t uid = ::getuid();  // the files' owner: taken once, as every attribute costs a call
  gid_t gid = ::getgid();
};

// The folder of `label`'s entries, made as needed: the parts entry_path writes.
std::size_t folder_of(Tree& tree, std::string_view label) {
  const std::string path = entry_path(label, 0);
  std::size_t at = 0;
  std::string_view rest(path);
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;
       rest.remove_prefix(slash + 1)) {
    const std::string part(rest.substr(0, slash));
    auto it = tree.folders[at].folders.find(part);
    if (it == tree.folders[at].folders.end()) {
      tree.folders.emplace_back();
      it = tree.folders[at].folders.emplace(part, tree.folders.size() - 1).first;
    }
    at = it->second;
  }
  return at;
}

File file_of(const QetReader::EntryInfo& e, std::uint16_t archive, std::uint32_t label) {
  return File{e.file_id, 0, e.offset, e.size, e.comp_size, label, archive, e.flags};
}

bool same_record(const File& f, const QetReader::EntryInfo& e) {
  return f.offset == e.offset && f.size == e.size && f.comp_size == e.comp_size &&
         f.flags == e.flags;
}

// Every record of `archive`'s namespace runs, by label.
tl::expected<std::map<std::string, std::vector<File> >, Failure> records_of(
    const Archive& archive, std::uint16_t index, Tree& tree,
    std::map<std::string, std::uint32_t, std::less<> >& label_ids) {
  std::map<std::string, std::vector<File> > by_label;
  SpanCursor runs(archive.reader->namespace_spans());
  std::uint64_t at = 0;
  std::vector<File>* current = nullptr;
  const NamespaceSpan* current_span = nullptr;
  std::uint32_t current_label = 0;
  auto walked = archive.reader->for_each_entry([&](const QetReader::EntryInfo& entry) {
    const NamespaceSpan& span = runs.at(at++);
    if (&span != current_span) {
      const std::string label(span.name.as_str());
      auto id = label_ids.find(label);
      if (id == label_ids.end()) {
        tree.labels.push_back(label);
        id = label_ids.emplace(label, static_cast<std::uint32_t>(tree.labels.size() - 1)).first;
      }
      current = &by_label[label];
      current_span = &span;
      current_label = id->second;
    }
    current->push_back(file_of(entry, index, current_label));
    return true;
  });
  if (!walked)
    return fail(fmt::format("failed to read the index of {}", display_path(archive.path)),
                walked.error().message());
  // By id, each id's records in index order: the order extract --all numbers them in.
  for (auto& [label, files] : by_label) {
    std::stable_sort(files.begin(), files.end(),
                     [](const File& a, const File& b) { return a.file_id < b.file_id; });
  }
  return by_label;
}

// The record `archive` answers `key` with, as mimecat's lookup finds it: with one record for the
// id that one, else the one the lookup's probes meet first.
std::optional<File> record_answering(const Archive& archive, std::string_view label,
                                     std::span<const File> records) {
  if (records.size() == 1) return records.front();
  auto found = archive.reader->find_entry({label, records.front().file_id});
  if (!found) return std::nullopt;
  for (const File& f : records) {
    if (same_record(f, *found)) return f;
  }
  return std::nullopt;
}

tl::expected<Tree, Failure> build_tree(const MountCommand& mount) {
  auto repository = ContentRepository::open(mount.content);
  if (!repository) return fail(std::move(repository.error()));
  Tree tree;
  for (const auto& mounted : repository->archives()) {
    const std::string_view name =
        std::string_view(mounted.path)
            .substr(mounted.path.rfind('/') == std::string::npos ? 0 : mounted.path.rfind('/') + 1);
    if (mount.archive && *mount.archive != mounted.path && *mount.archive != name) continue;
    // Absolute: libfuse may change the folder it serves from.
    std::string absolute = mounted.path;
    if (!absolute.starts_with('/')) {
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd == nullptr)
        return fail("failed to read the current folder",
                    quillmoor::dat::IoError::from_errno(errno).message());
      absolute = fmt::format("{}/{}", cwd, absolute);
      std::free(cwd);
    }
    Archive archive{mounted.path, absolute, mounted.reader, {}};
    if (::stat(absolute.c_str(), &archive.seen) != 0 ||
        static_cast<std::uint64_t>(archive.seen.st_size) != mounted.reader->file_len()) {
      return fail(ChainError(
          fmt::format("{} changed while it was being opened", display_path(mounted.path))));
    }
    tree.archives.push_back(std::move(archive));
  }
  if (tree.archives.size() > UINT16_MAX)
    return fail(ChainError(fmt::format("more than {} archives to mount", UINT16_MAX)));
  if (mount.archive && tree.archives.empty()) {
    std::string names;
    for (const auto& mounted : repository->archives())
      names += fmt::format("\n  {}", display_path(mounted.path));
    return fail(ChainError(fmt::format("no mounted archive is named {}; the archives are:{}",
                                       display_path(*mount.archive), names)));
  }
  if (::stat(mount.content.c_str(), &tree.root_seen) != 0) tree.root_seen = tree.archives[0].seen;

  std::map<std::string, std::uint32_t, std::less<> > label_ids;
  std::map<std::string, std::vector<File> > all;  // by label: every archive's records
  for (std::size_t i = 0; i < tree.archives.size(); ++i) {
    auto records = records_of(tree.archives[i], static_cast<std::uint16_t>(i), tree, label_ids);
    if (!records) return tl::make_unexpected(std::move(records.error()));
    for (auto& [label, files] : *records) {
      auto& into = all[label];
      into.insert(into.end(), files.begin(), files.end());
    }
  }
  const quillmoor::dat::LayeredResourceResolver resolver(repository->sources());
  for (auto& [label, files] : all) {
    // By id, then archive precedence, each archive's records in index order.
    std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) {
      return a.file_id != b.file_id ? a.file_id < b.file_id : a.archive < b.archive;
    });
    Folder& folder = tree.folders[folder_of(tree, label)];
    for (std::size_t i = 0; i < files.size();) {
      std::size_t end = i;
      while (end < files.size() && files[end].file_id == files[i].file_id) ++end;
      const std::span<const File> same(files.data() + i, end - i);
      if (mount.archive) {
        // One archive: every record, numbered as extract --all numbers a repeated key.
        for (std::size_t n = 0; n < same.size(); ++n) {
          File f = same[n];
          f.nth = static_cast<std::uint32_t>(n == 0 ? 0 : n + 1);
          folder.files.push_back(f);
        }
      } else {
        // A key one archive holds is that archive's; where several hold it the resolver picks,
        // as for mimecat (archives here are the repository's, in its order).
        std::optional<std::size_t> from = same.front().archive;
        if (same.back().archive != same.front().archive)
          from = resolver.winner({label, same.front().file_id});
        if (from) {
          const auto first = std::find_if(same.begin(), same.end(),
                                          [&](const File& f) { return f.archive == *from; });
          const auto last =
              std::find_if(first, same.end(), [&](const File& f) { return f.archive != *from; });
          if (const auto answer =
                  first == last ? std::nullopt
                                : record_answering(
                                      tree.archives[*from], label,
                                      same.subspan(static_cast<std::size_t>(first - same.begin()),
                                                   static_cast<std::size_t>(last - first))))
            folder.files.push_back(*answer);
        }
      }
      i = end;
    }
  }
  return tree;
}

// ----- Serving

int log_fd = STDERR_FILENO;  // stderr as it was before the daemon let go of its terminal

void log_line(std::string_view line) {
  if (log_fd < 0) return;
  (void)quillmoor::dat::write_all(log_fd, fmt::format("qetpack mount: {}\n", line));
}

struct Cached {
  const File* file;
  std::size_t piece;
  ByteBuffer bytes;
};

struct Open {
  const File* file;
  std::vector<QetReader::EntryPiece> pieces;  // compressed entries only
};

struct Server {
  Tree tree;
  std::list<Cached> cache;  // most recently used first
  std::size_t cached_bytes = 0;
  ByteBuffer scratch, plain;

  // The folder or the file at `path` ("/a/b/0x00000001"): one of the two is set.
  std::pair<const Folder*, const File*> find(std::string_view path) const {
    const Folder* folder = &tree.folders[0];
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (const auto it = folder->folders.find(part); it != folder->folders.end()) {
        folder = &tree.folders[it->second];
        continue;
      }
      if (!path.empty()) return {nullptr, nullptr};
      return {nullptr, find_file(*folder, part)};
    }
    return {folder, nullptr};
  }

  static const File* find_file(const Folder& folder, std::string_view name) {
    if (name.size() < 10 || !name.starts_with("0x")) return nullptr;
    std::uint32_t id = 0;
    const char* digits = name.data() + 2;
    const auto [end, ec] = std::from_chars(digits, digits + 8, id, 16);
    if (ec != std::errc() || end != digits + 8) return nullptr;
    std::uint32_t nth = 0;
    if (name.size() > 10) {
      if (name[10] != '.' || name.size() == 11 || name[11] == '0') return nullptr;
      const auto [nend, nec] = std::from_chars(name.data() + 11, name.data() + name.size(), nth);
      if (nec != std::errc() || nend != name.data() + name.size() || nth < 2) return nullptr;
    }
    const auto it =
        std::lower_bound(folder.files.begin(), folder.files.end(), std::pair(id, nth),
                         [](const File& f, std::pair<std::uint32_t, std::uint32_t> k) {
                           return std::pair<std::uint32_t, std::uint32_t>(f.file_id, f.nth) < k;
                         });
    if (it == folder.files.end() || it->file_id != id || it->nth != nth) return nullptr;
    // The name must be the one extract --all writes (upper-case hex), not another spelling of it.
    return it->name() == name ? &*it : nullptr;
  }

  std::string where(const File& f) const {
    return fmt::format("{} in {}", key_text(tree.labels[f.label], f.file_id),
                       display_path(tree.archives[f.archive].path));
  }

  // Whether the archive is still the file that was mounted; logged when not.
  bool unchanged(const File& f) const {
    const Archive& archive = tree.archives[f.archive];
    struct stat now;
    if (::stat(archive.absolute.c_str(), &now) != 0 || now.st_ino != archive.seen.st_ino ||
        now.st_dev != archive.seen.st_dev || now.st_size != archive.seen.st_size ||
        now.st_mtim.tv_sec != archive.seen.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != archive.seen.st_mtim.tv_nsec ||
        // A write in place whose time was put back: only the change time tells.
        now.st_ctim.tv_sec != archive.seen.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != archive.seen.st_ctim.tv_nsec) {
      log_line(
          fmt::format("failed to read {}: the archive changed since it was mounted; mount "
                      "it again",
                      where(f)));
      return false;
    }
    return true;
  }

  // The piece's bytes, from the cache or read into it; null after logging why not.
  const ByteBuffer* piece(const Open& open, std::size_t index) {
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->file == open.file && it->piece == index) {
        cache.splice(cache.begin(), cache, it);
        return &cache.front().bytes;
      }
    }
    const File& f = *open.file;
    ByteBuffer bytes;
    if (auto read = tree.archives[f.archive].reader->read_entry_piece(f.info(), open.pieces[index],
                                                                      bytes, scratch);
        !read) {
      log_line(fmt::format("failed to read {}: {}", where(f), read.error().message()));
      return nullptr;
    }
    while (!cache.empty() &&
           (cache.size() >= kCachePieces || cached_bytes + bytes.size() > kCacheBytes)) {
      cached_bytes -= cache.back().bytes.size();
      cache.pop_back();
    }
    cached_bytes += bytes.size();
    cache.push_front(Cached{&f, index, std::move(bytes)});
    return &cache.front().bytes;
  }

  int read(Open& open, char* buf, std::size_t size, std::uint64_t offset) {
    const File& f = *open.file;
    if (!unchanged(f)) return -EIO;
    const std::uint64_t length = f.length();
    if (offset >= length) return 0;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - offset));
    const QetReader& reader = *tree.archives[f.archive].reader;
    if (!f.info().is_compressed()) {
      const QetReader::EntryPiece range{offset, size, offset, size};
      if (auto read = reader.read_entry_piece(f.info(), range, plain, scratch); !read) {
        log_line(fmt::format("failed to read {}: {}", where(f), read.error().message()));
        return -EIO;
      }
      std::memcpy(buf, plain.data(), size);
      return static_cast<int>(size);
    }
    if (open.pieces.empty()) {
      auto pieces = reader.entry_pieces(f.info(), 1, kMaxPieces);
      if (!pieces) {
        log_line(fmt::format("failed to read {}: {}", where(f), pieces.error().message()));
        return -EIO;
      }
      open.pieces = std::move(*pieces);
    }
    std::size_t done = 0;
    while (done < size) {
      const std::uint64_t at = offset + done;
      const auto it = std::upper_bound(
          open.pieces.begin(), open.pieces.end(), at,
          [](std::uint64_t v, const QetReader::EntryPiece& p) { return v < p.from; });
      const std::size_t index = static_cast<std::size_t>(it - open.pieces.begin()) - 1;
      const ByteBuffer* bytes = piece(open, index);
      if (bytes == nullptr) return -EIO;
      const QetReader::EntryPiece& p = open.pieces[index];
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - done, p.from + p.size - at));
      std::memcpy(buf + done, bytes->data() + (at - p.from), n);
      done += n;
    }
    return static_cast<int>(done);
  }
};

Server* server() { return static_cast<Server*>(fuse_get_context()->private_data); }

void fill_folder(struct stat* st, const Tree& tree) {
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 2;
  st->st_mtim = tree.root_seen.st_mtim;
}

void fill_file(struct stat* st, const Tree& tree, const File& f) {
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(f.length());
  st->st_blocks = static_cast<blkcnt_t>((f.length() + 511) / 512);
  st->st_mtim = tree.archives[f.archive].seen.st_mtim;
}

// Every callback: out of memory and other throws are an error of that call, never the daemon's end.
template <typename Call>
int guarded(Call&& call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    log_line("out of memory");
    return -ENOMEM;
  } catch (const std::exception& e) {
    log_line(e.what());
    return -EIO;
  }
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  return guarded([&] {
    Server& s = *server();
    *st = {};
    st->st_uid = s.tree.uid;
    st->st_gid = s.tree.gid;
    const auto [folder, file] = s.find(path);
    if (folder != nullptr) {
      fill_folder(st, s.tree);
    } else if (file != nullptr) {
      fill_file(st, s.tree, *file);
    } else {
      return -ENOENT;
    }
    return 0;
  });
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
               struct fuse_file_info*, enum fuse_readdir_flags flags) {
  return guarded([&] {
    Server& s = *server();
    const Folder* folder = s.find(path).first;
    if (folder == nullptr) return -ENOTDIR;
    // Entry n of ".", "..", the folders, the files has offset n + 1, so that a large folder is
    // listed a buffer at a time.
    // With the attributes (readdirplus) the kernel needs no lookup of each name: find over a
    // million files asks for nothing more than the listing.
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    const auto fill = plus ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{};
    struct stat st {};
    st.st_uid = s.tree.uid;
    st.st_gid = s.tree.gid;
    auto n = static_cast<std::size_t>(offset);
    const std::size_t folders = folder->folders.size();
    const std::size_t total = 2 + folders + folder->files.size();
    auto sub = folder->folders.begin();
    if (n > 2) std::advance(sub, std::min(n - 2, folders));
    for (; n < total; ++n) {
      std::string name;
      if (n < 2 + folders) {
        name = n == 0 ? "." : n == 1 ? ".." : (sub++)->first;
        fill_folder(&st, s.tree);
      } else {
        const File& file = folder->files[n - 2 - folders];
        name = file.name();
        fill_file(&st, s.tree, file);
      }
      if (filler(buf, name.c_str(), &st, static_cast<off_t>(n + 1), fill) != 0) break;
    }
    return 0;
  });
}

int op_open(const char* path, struct fuse_file_info* fi) {
  return guarded([&] {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const File* file = server()->find(path).second;
    if (file == nullptr) return server()->find(path).first != nullptr ? -EISDIR : -ENOENT;
    fi->fh = reinterpret_cast<std::uint64_t>(new Open{file, {}});
    return 0;
  });
}

int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return guarded([&] {
    if (offset < 0) return -EINVAL;
    return server()->read(*reinterpret_cast<Open*>(fi->fh), buf, size,
                          static_cast<std::uint64_t>(offset));
  });
}

int op_release(const char*, struct fuse_file_info* fi) {
  delete reinterpret_cast<Open*>(fi->fh);
  return 0;
}

void* op_init(struct fuse_conn_info*, struct fuse_config* config) {
  // Inodes and attributes never change while mounted: the kernel may keep them.
  config->entry_timeout = 3600;
  config->attr_timeout = 3600;
  config->negative_timeout = 3600;
  return fuse_get_context()->private_data;
}

// The signals the run installed for its own cleanup go to libfuse, which sets its handlers only
// over the default; a signal the launcher ignores stays ignored.
void hand_signals_to_fuse() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
  }
}

}  // namespace

bool mount_supported() noexcept { return true; }

Outcome run_mount(const MountCommand& mount) {
  struct stat point;
  if (::stat(mount.mountpoint.c_str(), &point) != 0)
    return fail(fmt::format("failed to mount on {}", display_path(mount.mountpoint)),
                quillmoor::dat::IoError::from_errno(errno).message());
  if (!S_ISDIR(point.st_mode))
    return fail(ChainError(
        fmt::format("failed to mount on {}: it is not a folder", display_path(mount.mountpoint))));
  auto tree = build_tree(mount);
  if (!tree) return tl::make_unexpected(std::move(tree.error()));
  auto state = std::make_unique<Server>();
  state->tree = std::move(*tree);

  struct fuse_operations ops {};
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
  ops.init = op_init;
  std::vector<std::string> argv_text = {"qetpack", "-o",
                                        "ro,default_permissions,fsname=qetpack,subtype=qetpack"};
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct FreeArgs {  // fuse_new may copy them into memory of its own
    struct fuse_args* a;
    ~FreeArgs() { fuse_opt_free_args(a); }
  } free_args{&args};
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, state.get());
  if (fuse == nullptr) return fail(ChainError("failed to start the FUSE session"));
  struct Destroy {
    struct fuse* f;
    ~Destroy() { fuse_destroy(f); }
  } destroy{fuse};
  if (fuse_mount(fuse, mount.mountpoint.c_str()) != 0)
    return fail(
        ChainError(fmt::format("failed to mount on {} (libfuse said why above; /dev/fuse "
                               "and fusermount3 from the fuse3 package are needed)",
                               display_path(mount.mountpoint))));
  struct Unmount {
    struct fuse* f;
    ~Unmount() { fuse_unmount(f); }
  } unmount{fuse};
  hand_signals_to_fuse();
  if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0)
    return fail(ChainError("failed to set the signal handlers"));
  // In the background the log stays where stderr was, a terminal or a file, though the daemon
  // lets go of both; not a pipe, whose reader ($(qetpack mount ...)) would wait for the unmount.
  if (!mount.foreground) {
    struct stat err;
    const bool keep =
        ::fstat(STDERR_FILENO, &err) == 0 && (S_ISREG(err.st_mode) || S_ISCHR(err.st_mode));
    log_fd = keep ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  }
  if (fuse_daemonize(mount.foreground ? 1 : 0) != 0) {
    fuse_remove_signal_handlers(fuse_get_session(fuse));
    return fail(ChainError("failed to go to the background"));
  }
  // One thread: the cache needs no lock, and a reader waits only for its own decompression.
  const int looped = fuse_loop(fuse);
  fuse_remove_signal_handlers(fuse_get_session(fuse));
  if (looped < 0) {
    return fail(fmt::format("failed serving {}", display_path(mount.mountpoint)),
                quillmoor::dat::IoError::from_errno(-looped).message());
  }
  return kExitSuccess;
}

#endif

}  // namespace qetpack
