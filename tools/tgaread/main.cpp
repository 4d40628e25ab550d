// tgaread: decodes TGA files through the tgasrc plug-in.
//
//   tgaread info [--json] FILE...                 FILE may be - (stdin)
//   tgaread convert [--strict] [-j N] [--level L] IN OUT
//                                  OUT: .png, .ppm, .pgm, .pam or - (P6)
//   tgaread convert [--strict] -o DIR [--format F] [-j N] [--level L] FILE...
//                                  FILE may be a folder: its tree is mirrored
//   tgaread check [--json] [-q] FILE...   findings and a verdict per file
//   tgaread convert --stamp IN OUT              the postage stamp
//   tgaread thumbnail [-s SIZE] IN OUT          a thumbnail for file managers
//
// Exit status: 0 when every file was decoded (and written), 1 when any was
// rejected or could not be read or written, 2 for a usage error (check:
// check.h).
#include "batch.h"
#include "check.h"
#include "convert.h"
#include "info.h"
#include "outfile.h"
#include "output.h"
#include "png_writer.h"
#include "thumbnail.h"

#include "loader.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <malloc.h>
#include <new>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

#ifndef TGAREAD_VERSION
#error "TGAREAD_VERSION names the version tgaread is built as"
#endif

namespace {

constexpr int kUsageError = 2;

// One line on standard error, naming the help to read.
int usageError(std::string message, const std::string &command) {
  for (char &c : message)
    if (c == '\n') c = ' ';
  while (!message.empty() && message.back() == ' ')
    message.pop_back();
  std::fprintf(stderr, "tgaread: %s (see 'tgaread %s--help')\n",
               message.c_str(), command.empty() ? "" : (command + " ").c_str());
  return kUsageError;
}

// Text laid out in lines of at most `width` columns, broken at spaces.
std::string wrapped(const std::string &text, std::size_t width = 72) {
  std::string out, line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  return out + line;
}

// "PNG, PPM, PGM or PAM".
std::string upper(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The cores this process may run on (its CPU affinity, which taskset and
// cgroup cpusets narrow), else the machine's.
int defaultJobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores <= 0) return 1;
  return cores < tgaread::kMaxJobs ? cores : tgaread::kMaxJobs;
}

// An argument that looks like an option but names an existing file, or
// ends in .tga: the user meant a file.
bool looksLikeFile(const std::string &arg) {
  std::string lower = arg;
  for (char &c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct stat st;
  return (lower.size() > 4 &&
          lower.compare(lower.size() - 4, 4, ".tga") == 0) ||
         ::stat(arg.c_str(), &st) == 0;
}

// The command line as tgaread reads it before CLI11 parses it: the
// command, the first word or option it does not know, and the arguments
// in the order CLI11 is given them: options and the command, then "--" and
// the files, those named before the first "--" and those after it. (CLI11
// takes "--" only before a command's first file name; tgaread takes it
// wherever it stands.)
struct Scan {
  std::string command;            // "info", "convert", or empty
  std::string unknownCommand;     // a word before any command
  std::string unknownOption;      // as given, without a long one's "=VALUE"
  std::string missingValue;       // an option that ends the line without one
  std::vector<const char *> args; // for CLI11, from argv[0]
};

Scan scanArguments(CLI::App &app, int argc, char **argv) {
  Scan scan;
  std::vector<const char *> files;
  CLI::App *current = &app;
  scan.args.push_back(argv[0]);
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') { // a word; "-" is standard input
      if (current != &app) {
        files.push_back(argv[i]);
        continue;
      }
      for (CLI::App *sub : app.get_subcommands({}))
        if (sub->get_name() == arg) current = sub;
      if (current == &app) {
        scan.unknownCommand = arg;
        return scan;
      }
      scan.command = arg;
      scan.args.push_back(argv[i]);
      continue;
    }
    // --name, --name=VALUE; -n, -nVALUE.
    const bool isLong = arg[1] == '-';
    const std::string name =
        isLong ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
    const CLI::Option *option = current->get_option_no_throw(name);
    if (!option && current != &app) // tgaread's own, after the command
      option = app.get_option_no_throw(name);
    if (!option) {
      scan.unknownOption = isLong ? name : arg;
      return scan;
    }
    scan.args.push_back(argv[i]);
    if (option->get_expected_min() > 0 && name.size() == arg.size()) {
      if (i + 1 == argc) {
        scan.missingValue = name;
        return scan;
      }
      scan.args.push_back(argv[++i]); // its value
    }
  }
  files.insert(files.end(), argv + std::min(i + 1, argc), argv + argc);
  if (!files.empty()) {
    scan.args.push_back("--");
    scan.args.insert(scan.args.end(), files.begin(), files.end());
  }
  return scan;
}

// The plug-in at `given`, or where it is found by default; null after
// one line on standard error when it cannot be loaded.
std::unique_ptr<tgahost::Plugin> loadPlugin(const std::string &given) {
  const std::string path = given.empty() ? tgahost::defaultPluginPath() : given;
  std::string error;
  std::unique_ptr<tgahost::Plugin> plugin = tgahost::Plugin::load(path, &error);
  if (!plugin) std::fprintf(stderr, "tgaread: %s\n", error.c_str());
  return plugin;
}

// tgaread --version: its own version, then that of the plug-in it would
// load, read from the plug-in's file. 1 when the plug-in cannot be loaded.
int showVersion(const std::string &pluginPath) {
  std::printf("tgaread %s (%s)\n", TGAREAD_VERSION, tgahost::hostAbi());
  std::fflush(stdout);
  const std::unique_ptr<tgahost::Plugin> plugin = loadPlugin(pluginPath);
  if (!plugin) return 1;
  const std::string version = plugin->version();
  if (version.empty())
    std::printf("plug-in %s: records no version\n", plugin->path().c_str());
  else
    std::printf("plug-in %s (%s), loaded from %s\n", version.c_str(),
                tgahost::hostAbi(), plugin->path().c_str());
  return 0;
}

// An allocation failure that nothing nearer handled, on any thread: one
// line and exit status 1 instead of an abort. Anything else is a fault and
// aborts as it would have, naming the exception.
[[noreturn]] void onTerminate() {
  try {
    if (std::current_exception()) throw;
  } catch (const std::bad_alloc &) {
    std::fputs("tgaread: not enough memory\n", stderr);
    std::_Exit(1);
  } catch (...) {
  }
  __gnu_cxx::__verbose_terminate_handler();
  std::abort();
}

// convert's --alpha and --no-mirror.
void addRenderOptions(CLI::App *convert, tgaread::RenderSettings *render) {
  struct ModeName {
    const char *name;
    tgahost::AlphaMode mode;
  };
  static constexpr ModeName kModes[] = {
      {"auto", tgahost::AlphaMode::Auto},
      {"keep", tgahost::AlphaMode::Keep},
      {"drop", tgahost::AlphaMode::Drop},
  };
  convert
      ->add_option_function<std::string>(
          "--alpha",
          [render](const std::string &text) {
            for (const ModeName &m : kModes)
              if (text == m.name) {
                render->alpha = m.mode;
                return;
              }
            throw CLI::ValidationError(
                "--alpha", "'" + text + "' is not auto, keep or drop");
          },
          "the alpha of 15/16-bit and 32-bit true-colour files: auto keeps "
          "it when the descriptor declares attribute bits, the attributes "
          "type (when the file has one) says alpha (3) or premultiplied "
          "alpha (4), and the alpha is not 0 on every pixel; keep, drop: "
          "whatever the file says (default: auto). Kept, it is written as "
          "PNG RGBA or PAM RGB_ALPHA; PPM drops it, with a note")
      ->type_name("auto|keep|drop");
  convert->add_flag_callback(
      "--no-mirror", [render] { render->mirror = false; },
      "write the rows of a right-to-left file as stored (as the plug-in "
      "delivers them) instead of mirrored");
}

} // namespace

int main(int argc, char **argv) {
  std::set_terminate(onTerminate);
  // One malloc arena for every thread. glibc gives each thread that
  // allocates an arena of its own, a reservation of 64 MiB of address space
  // on 64-bit systems that the memory budget cannot foresee: under a limit
  // on the address space (ulimit -v) the thread that met it would change
  // from run to run. The threads allocate little but their large buffers,
  // which are mapped on their own.
  ::mallopt(M_ARENA_MAX, 1);
  CLI::App app{"Decodes Truevision TGA files through the tgasrc plug-in.",
               "tgaread"};
  // The text is showVersion's, once --plugin is known.
  app.set_version_flag("--version", std::string(),
                       "show the version of tgaread and of the plug-in it "
                       "loads, and exit");
  std::string pluginPath;
  CLI::Option *pluginOpt =
      app.add_option("--plugin", pluginPath,
                     "the plug-in to load (default: tgasrc.so beside "
                     "tgaread, else the installed one, "
                     "../lib/<multiarch>/tgasrc/tgasrc.so from tgaread's "
                     "folder)")
          ->type_name("PATH");
  app.require_subcommand(1);
  app.fallthrough();
  app.footer("Run 'tgaread COMMAND --help' for the options of a command.\n"
             "A FILE may be - (standard input), a pipe or a FIFO; a name that "
             "begins\nwith - goes after --.\n"
             "Exit status: 0 every file decoded, 1 a file rejected or not "
             "read or written, 2 usage error; interrupted, 128 + signal, "
             "with no temporary file left; a closed output pipe ends it "
             "quietly (141). check has statuses of its own (see 'tgaread "
             "check --help').");

  CLI::App *info = app.add_subcommand(
      "info", "show each file's stored header and what the plug-in makes of "
              "it");
  bool json = false;
  std::vector<std::string> infoFiles;
  info->add_flag("--json", json, "one JSON object per file, one per line");
  tgaread::InputLimits limits;
  const auto maxPixels = [&limits](const std::string &text) {
    const char *end = text.data() + text.size();
    const auto got = std::from_chars(text.data(), end, limits.maxPixels);
    if (got.ec != std::errc() || got.ptr != end || limits.maxPixels == 0)
      throw CLI::ValidationError("--max-pixels",
                                 "'" + text +
                                     "' is not a number of pixels from 1 to " +
                                     std::to_string(UINT64_MAX));
  };
  const std::string maxPixelsHelp =
      "refuse a picture of more than N pixels (width x height) before any "
      "memory is taken for it (exit 1; default: no limit)";
  info->add_option_function<std::string>("--max-pixels", maxPixels,
                                         maxPixelsHelp)
      ->type_name("N");
  info->add_option("FILE", infoFiles, "TGA files; - reads standard input")
      ->required();
  info->footer(
      "Shows each file's header as stored (fields the plug-in ignores are\n"
      "marked), the plug-in's verdict and what it delivers; the rows are\n"
      "decoded to count what the pixel data lacks (pixel data, and\n"
      "missingPixelBytes and fillPixels in JSON). A refused file names the\n"
      "field the plug-in refuses. A TGA 2.0 file's footer, extension area,\n"
      "developer directory and what is wrong with them follow (JSON\n"
      "\"tga2\"). A file whose name begins with '-' goes after --.\n"
      "Exit status: 0 every file accepted, 1 a file rejected or not read, 2\n"
      "usage error.");

  CLI::App *convert = app.add_subcommand(
      "convert", "decode TGA files to " + upper(tgaread::formatNames()));
  std::vector<std::string> convertFiles;
  std::string outDir;
  int jobs = 0;
  bool strict = false;
  bool stamp = false;
  convert->add_flag("--stamp", stamp,
                    "write the postage stamp of a TGA 2.0 file IN to OUT "
                    "instead of its picture (exit 1 when it has none)");
  convert->add_flag("--strict", strict,
                    "refuse a file whose pixel data ends short (exit 1, no "
                    "output) instead of completing it with zeros");
  convert
      ->add_option_function<std::string>("--max-pixels", maxPixels,
                                         maxPixelsHelp)
      ->type_name("N");
  convert
      ->add_option("FILES", convertFiles,
                   "IN OUT; with -o, the TGA files and folders to convert")
      ->required();
  CLI::Option *outOpt = convert->add_option(
      "-o,--output-dir", outDir,
      "batch mode: write each FILE to DIR/NAME.png, or in the --format "
      "given, and each folder's .tga files (any case) below it to "
      "DIR/PATH.png (folders are made if missing)");
  outOpt->type_name("DIR");
  const tgaread::OutputFormat *batchFormat = &tgaread::defaultBatchFormat();
  CLI::Option *formatOpt =
      convert
          ->add_option_function<std::string>(
              "--format",
              [&batchFormat](const std::string &text) {
                batchFormat = tgaread::formatNamed(text);
                if (!batchFormat)
                  throw CLI::ValidationError(
                      "--format", "'" + text + "' is not a format: " +
                                      tgaread::formatNames());
              },
              "with -o, the format of every output: " + tgaread::formatNames() +
                  " (default: " + tgaread::defaultBatchFormat().name + ")")
          ->type_name(tgaread::formatNames("|"));
  convert
      ->add_option("-j,--jobs", jobs,
                   "threads: with -o, N files at a time; for one large PNG, "
                   "its slices compressed N at a time (default: the cores "
                   "this process may use)")
      ->type_name("N")
      ->check(CLI::Range(1, tgaread::kMaxJobs));
  tgaread::PngSettings png;
  convert
      ->add_option_function<std::string>(
          "--level",
          [&png](const std::string &text) {
            if (!tgaread::parsePngLevel(text, &png))
              throw CLI::ValidationError(
                  "--level", "'" + text +
                                 "' is not fast, default, best or a number "
                                 "from 0 to 12");
          },
          "PNG compression: fast, default, best, or 0 (stored) to 12 "
          "(smallest); default: default, level 5")
      ->type_name("LEVEL");
  tgaread::RenderSettings render;
  addRenderOptions(convert, &render);
  bool noReduce = false;
  convert->add_flag("--no-reduce", noReduce,
                    "write a PNG in the source's colour type (indexed, gray, "
                    "RGB, or RGBA with the alpha kept) instead of the "
                    "smallest that holds its pixels exactly");
  convert->footer(
      wrapped("IN or FILE - reads standard input; pipes, FIFOs and process "
              "substitutions are read whole into memory first. The format of "
              "OUT is chosen by its extension: " +
              tgaread::formatDescriptions() +
              "; - writes P6 to standard output, as does /dev/stdout. An "
              "output is written to an unnamed file (or, where the file "
              "system has none, a hidden one beside it) put in place when "
              "complete; a file it replaces keeps its mode, and a symbolic "
              "link keeps pointing at the replaced target.") +
      "\n"
      "Pixel data that ends short reads as zero, with a warning (--strict:\n"
      "refused). The batch summary goes to standard error.\n"
      "Below a folder, names that begin with '.' and links to folders are\n"
      "passed over; an input whose output another has is not converted.\n"
      "A PNG carries a TGA 2.0 file's pixel aspect ratio (pHYs, unit\n"
      "unknown: TGA stores no physical size), date (tIME), job name, author,\n"
      "comments and software (Title, Author, Comment, Software texts).\n"
      "Alpha: 32-bit pixels keep 8 bits of it, 15/16-bit pixels one (bit 15:\n"
      "0 or 255). Premultiplied alpha is made straight: a colour c with alpha\n"
      "a becomes min(255, (c x 255 + a / 2) / a), rounded to nearest, and 0\n"
      "where a is 0. A file stored right to left (descriptor bit 4) is\n"
      "mirrored so that it shows as meant (--no-mirror: as stored).\n"
      "A picture of more than 4 MiB of rows is compressed in slices of\n"
      "about 4 MiB, -j at a time; the file is the same for every -j.\n"
      "Examples:\n"
      "  tgaread convert photo.tga photo.png\n"
      "  tgaread convert photo.tga - | display\n"
      "  curl -s URL | tgaread convert - photo.png\n"
      "  tgaread convert -j 8 --level best huge.tga huge.png\n"
      "  tgaread convert -o pngs -j 4 *.tga\n"
      "  tgaread convert -o pngs textures/   (textures/a/b.tga: pngs/a/b.png)\n"
      "  tgaread convert -o pams --format pam *.tga\n"
      "  tgaread convert -o pngs -- -dash.tga\n"
      "  tgaread convert --stamp photo.tga preview.png\n"
      "Exit status: 0 every file written, 1 a file rejected or not read or "
      "written, 2 usage error.");

  CLI::App *check = app.add_subcommand(
      "check", "tell whether each file will load here and elsewhere: "
               "findings and a verdict");
  tgaread::CheckOptions checkOptions;
  std::vector<std::string> checkFiles;
  check->add_flag("--json", checkOptions.json,
                  "one JSON object per file, one per line: file, findings "
                  "[{severity, code, offset, text}], verdict");
  check->add_flag("-q,--quiet", checkOptions.quiet,
                  "the verdict of each file only");
  check->add_option("FILE", checkFiles, "TGA files; - reads standard input")
      ->required();
  check->footer(
      "For each file, one line per finding: the file, the byte offset where\n"
      "it was seen, its severity (error: will not load here, or loses data;\n"
      "warning: loads here, but other readers refuse it or disagree about\n"
      "it; note: worth knowing), its code (stable, for scripts) and what\n"
      "it means; then the verdict: clean (no error or warning), warnings or\n"
      "errors. A file that is no TGA (a PNG, JPEG, GIF, BMP, ... renamed) is\n"
      "named by its signature.\n"
      "Examples:\n"
      "  tgaread check textures/*.tga\n"
      "  tgaread check -q --json *.tga |\n"
      "    jq -r 'select(.verdict != \"clean\") | .file'\n"
      "Exit status: the worst file's: 0 clean, 3 warnings, 1 errors, 4 a\n"
      "file could not be read (or standard output not written); 2 usage\n"
      "error.");

  CLI::App *thumbnail = app.add_subcommand(
      "thumbnail", "write a thumbnail of a TGA file as file managers keep "
                   "them: an RGBA PNG of at most SIZE pixels a side");
  int thumbnailSize = tgaread::kDefaultThumbnailSize;
  std::vector<std::string> thumbnailFiles;
  thumbnail
      ->add_option(
          "-s,--size", thumbnailSize,
          "the thumbnail's longest side, 1 to " +
              std::to_string(tgaread::kMaxThumbnailSize) +
              " (default: " + std::to_string(tgaread::kDefaultThumbnailSize) +
              "; file managers ask for 128, 256, 512 or 1024)")
      ->type_name("SIZE")
      ->check(CLI::Range(1, tgaread::kMaxThumbnailSize));
  thumbnail
      ->add_option("FILES", thumbnailFiles,
                   "IN (a TGA file; - reads standard input) and OUT (the "
                   "PNG; - writes standard output)")
      ->required();
  thumbnail->footer(
      wrapped("The thumbnail is a PNG (8-bit RGBA) whatever OUT's name: the "
              "picture upright, its longest side SIZE and the other in "
              "proportion (at least 1), or the picture's own size when it "
              "is smaller; each pixel the average of the picture's pixels "
              "it covers, weighted by their alpha where the alpha is kept "
              "(as convert keeps it by default). Its text keys "
              "Thumb::Image::Width and Thumb::Image::Height give the "
              "picture's size, Thumb::Mimetype " +
              std::string(tgaread::kTgaMimeType) +
              ". The rows are read as the plug-in delivers them, never held "
              "whole. The thumbnailer entry "
              "share/thumbnailers/tgaread.thumbnailer has file managers run "
              "it.") +
      "\n"
      "Examples:\n"
      "  tgaread thumbnail photo.tga photo.png\n"
      "  tgaread thumbnail -s 1024 huge.tga huge-thumb.png\n"
      "Exit status: 0 written, 1 the file refused or not read (no file is "
      "left), 2 usage error.");

  const Scan scan = scanArguments(app, argc, argv);
  if (!scan.unknownCommand.empty())
    return usageError("unknown command '" + scan.unknownCommand +
                          "': the commands are info, convert, check and "
                          "thumbnail",
                      "");
  if (!scan.unknownOption.empty()) {
    if (looksLikeFile(scan.unknownOption) && !scan.command.empty())
      return usageError(scan.unknownOption +
                            " is not an option; to name a file that "
                            "begins with '-', put -- before it: "
                            "tgaread " +
                            scan.command + " -- " + scan.unknownOption,
                        scan.command);
    return usageError("unknown option '" + scan.unknownOption + "'",
                      scan.command);
  }

  if (!scan.missingValue.empty())
    return usageError("option " + scan.missingValue + " needs a value",
                      scan.command);

  try {
    app.parse(static_cast<int>(scan.args.size()), scan.args.data());
  } catch (const CLI::CallForVersion &) {
    // --plugin may come after --version: take its word as given.
    const std::vector<std::string> &given = pluginOpt->results();
    return showVersion(given.empty() ? std::string() : given.back());
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
      return app.exit(e);
    if (scan.command.empty())
      return usageError(
          "a command is required: info, convert, check or thumbnail", "");
    return usageError(e.what(), scan.command);
  }

  if (convert->parsed()) {
    if (outDir.empty() && convertFiles.size() != 2)
      return usageError("convert takes IN OUT, or -o DIR and the files to "
                        "convert",
                        "convert");
    if (stamp && !outDir.empty())
      return usageError("--stamp takes IN OUT, not -o DIR", "convert");
    if (outDir.empty() && formatOpt->count() > 0)
      return usageError("--format is for batch mode (-o DIR); OUT's "
                        "extension chooses its format",
                        "convert");
    if (outDir.empty() && !tgaread::isStandardOutput(convertFiles[1]) &&
        !tgaread::formatForName(convertFiles[1]))
      return usageError("OUT " + convertFiles[1] + " must end in " +
                            tgaread::formatExtensions() +
                            ", or be - (or /dev/stdout) for standard output",
                        "convert");
  }

  if (thumbnail->parsed() && thumbnailFiles.size() != 2)
    return usageError("thumbnail takes IN OUT", "thumbnail");

  const std::unique_ptr<tgahost::Plugin> plugin = loadPlugin(pluginPath);
  if (!plugin) return 1;

  tgaread::prepareOutput();
  if (info->parsed()) return tgaread::runInfo(*plugin, infoFiles, json, limits);
  if (check->parsed())
    return tgaread::runCheck(*plugin, checkFiles, checkOptions);
  if (thumbnail->parsed())
    return tgaread::writeThumbnail(*plugin, thumbnailFiles[0],
                                   thumbnailFiles[1], thumbnailSize);
  if (!jobs) jobs = defaultJobs();
  tgaread::ConvertSettings settings;
  settings.png = png;
  settings.strict = strict;
  settings.limits = limits;
  settings.render = render;
  settings.reduce = !noReduce;
  if (stamp)
    return tgaread::convertStamp(convertFiles[0], convertFiles[1], settings);
  if (outDir.empty()) {
    settings.png.threads = jobs;
    return tgaread::convertOne(*plugin, convertFiles[0], convertFiles[1],
                               settings);
  }
  return tgaread::convertBatch(*plugin, outDir, jobs, convertFiles,
                               *batchFormat, settings);
}
