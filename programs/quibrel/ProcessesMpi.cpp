// The ranks of an MPI job: quibrel-mpi (see Processes.h). Only the thread
// that called main calls MPI (the engine calls the Partition from the
// thread that called it), so MPI_THREAD_FUNNELED suffices. MPI's own
// errors keep its default handler: fatal to the whole job.
#include <mpi.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Processes.h"
#include "Readers.h"

namespace quibrel::tool::processes {

namespace {

int rank = 0, size = 1;
int coreShare = 0;  // see Threads; 0: this rank's cores are its own

// Counts and offsets are ints in MPI; the engine's collectives stay far
// below (kept statistics are capped at kMaxKeptStatistics), checked anyway.
int Count(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    Abort(fmt::format("{} values are too many for one MPI message", n), 1);
  return static_cast<int>(n);
}

// Waits for a collective without spinning: a rank that is done first
// (its range evaluated, the others still at theirs) would otherwise poll at
// full speed, on a core that, unbound or shared with other work, another
// rank or process could use. A look every 0.2 ms adds at most that to a
// collective, a few of which end a run.
void Await(MPI_Request &request) {
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done != 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class MpiPartition final : public engine::Partition {
 public:
  int Part() const override { return rank; }
  int Parts() const override { return size; }

  std::vector<int32_t> AllGather(std::span<const int32_t> mine) override {
    std::vector<int32_t> all(mine.size() * static_cast<std::size_t>(size));
    MPI_Request request;
    MPI_Iallgather(mine.data(), Count(mine.size()), MPI_INT32_T, all.data(), Count(mine.size()), MPI_INT32_T,
                   MPI_COMM_WORLD, &request);
    Await(request);
    return all;
  }

  void Sum(std::span<int64_t> values) override {
    const int n = Count(values.size());
    MPI_Request request;
    if (rank == 0) MPI_Ireduce(MPI_IN_PLACE, values.data(), n, MPI_INT64_T, MPI_SUM, 0, MPI_COMM_WORLD, &request);
    else MPI_Ireduce(values.data(), nullptr, n, MPI_INT64_T, MPI_SUM, 0, MPI_COMM_WORLD, &request);
    Await(request);
  }

  std::vector<double> Gather(std::span<const double> mine) override {
    const int own = Count(mine.size());
    std::vector<int> counts(rank == 0 ? static_cast<std::size_t>(size) : 0), offsets(counts.size());
    MPI_Request request;
    MPI_Igather(&own, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD, &request);
    Await(request);
    std::vector<double> all;
    if (rank == 0) {
      std::size_t total = 0;
      for (int r = 0; r < size; ++r) {
        offsets[static_cast<std::size_t>(r)] = Count(total);
        total += static_cast<std::size_t>(counts[static_cast<std::size_t>(r)]);
      }
      all.resize(static_cast<std::size_t>(Count(total)));
    }
    MPI_Igatherv(mine.data(), own, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD,
                 &request);
    Await(request);
    return all;
  }
};

MpiPartition partition;

// This rank's share of the cores it may run on: their count over the ranks
// of its node that may run on any of them (itself included). Collective.
int CoreShare() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
  MPI_Comm node;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
  int ranks = 1;
  MPI_Comm_size(node, &ranks);
  std::vector<cpu_set_t> all(static_cast<std::size_t>(ranks));
  MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, node);
  MPI_Comm_free(&node);
  int sharing = 0;
  for (cpu_set_t &theirs : all) {
    cpu_set_t both;
    CPU_AND(&both, &mine, &theirs);
    sharing += CPU_COUNT(&both) > 0;
  }
  return sharing > 1 ? std::max(1, CPU_COUNT(&mine) / sharing) : 0;
}

}  // namespace

void Start(int *argc, char ***argv) {
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  coreShare = CoreShare();
  // Help, versions and results come from rank 0 alone.
  if (rank != 0 && std::freopen("/dev/null", "w", stdout) == nullptr) Abort("cannot silence standard output", 1);
}

int Finish(int status) {
  MPI_Finalize();
  return status;
}

bool Leader() { return rank == 0; }

engine::Partition *Partition() { return size > 1 ? &partition : nullptr; }

int Threads(int requested) { return requested == 0 ? coreShare : requested; }

std::string Read(const std::string &path) {
  // Rank 0 reads; the others get the bytes, or the reason it failed, so that
  // every rank goes on (or stops) alike.
  std::string text, error;
  if (rank == 0) {
    try {
      text = ReadSource(path);
    } catch (const InputError &e) {
      error = e.what();
    }
  }
  uint64_t sizes[] = {text.size(), error.size()};
  MPI_Bcast(sizes, 2, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  if (rank != 0) {
    text.resize(sizes[0]);
    error.resize(sizes[1]);
  }
  MPI_Bcast(error.data(), Count(error.size()), MPI_CHAR, 0, MPI_COMM_WORLD);
  if (!error.empty()) throw InputError(error);
  MPI_Bcast(text.data(), Count(text.size()), MPI_CHAR, 0, MPI_COMM_WORLD);
  return text;
}

void Abort(const std::string &message, int status) {
  std::cerr << fmt::format("quibrel: rank {} of {}: {}\n", rank, size, message) << std::flush;
  MPI_Abort(MPI_COMM_WORLD, status);
  std::_Exit(status);
}

}  // namespace quibrel::tool::processes
