/*
 * Serializes the jobs to a JSON file, runs the Python oracle on it once and reads back one line
 * per job, with the generated outputs as hex words separated by white space. Results are tied to
 * jobs only by line order.
 */
#include "tests/support/drbg_oracle.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/ext_tools.h"

namespace oracle {
namespace {

using ext::quoted_hex;

std::string to_json(const std::vector<Job> &jobs) {
    std::ostringstream j;
    j << "[";
    for (size_t i = 0; i < jobs.size(); i++) {
        const Job &job = jobs[i];
        j << (i ? "," : "") << "{\"cipher\":\"" << job.cipher << "\",\"df\":" << (job.df ? "true" : "false")
          << ",\"entropy\":" << quoted_hex(job.entropy) << ",\"nonce\":" << quoted_hex(job.nonce)
          << ",\"pers\":" << quoted_hex(job.pers) << ",\"steps\":[";
        for (size_t k = 0; k < job.steps.size(); k++) {
            const Step &s = job.steps[k];
            j << (k ? "," : "") << "{\"op\":\"" << (s.reseed ? "reseed" : "generate") << "\",\"len\":" << s.len
              << ",\"adin\":" << quoted_hex(s.adin) << ",\"pr\":" << (s.pr ? "true" : "false");
            // Left out when unset, which is different from an empty value: an engaged but empty
            // optional is written as "".
            if (s.entropy) j << ",\"entropy\":" << quoted_hex(*s.entropy);
            j << "}";
        }
        j << "]}";
    }
    j << "]";
    return j.str();
}

}  // namespace

std::vector<std::vector<kmc::Bytes>> run(const std::vector<Job> &jobs) {
    ext::TempDir dir;
    std::string in = dir.path("jobs.json"), text = to_json(jobs);
    ext::write_file(in, kmc::Bytes(text.begin(), text.end()));
    std::string out;
    // Standard error is kept out of the output, because a stray warning line would be parsed as a
    // job's results.
    int rc = ext::python_file("drbg_oracle.py", {in}, &out, false);
    std::vector<std::vector<kmc::Bytes>> result;
    EXPECT_EQ(rc, 0) << out;
    if (rc != 0) return result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<kmc::Bytes> outs;
        // A line "aa bb" gives two outputs, and an empty line gives a job with none, which still
        // holds its place in the list.
        for (std::string w; words >> w;) outs.push_back(kmc::from_hex(w));
        result.push_back(outs);
    }
    // Does not stop the caller, so the returned list may be shorter than jobs; check its size
    // before indexing by job.
    EXPECT_EQ(result.size(), jobs.size()) << out;
    return result;
}

}  // namespace oracle
