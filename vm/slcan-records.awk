# The records zqn-host --json printed while the emulated adapter's faults
# came and went, each line stamped with the VM's uptime: "<seconds> <JSON>".
# Echo objects "mark X-on" / "mark X-off" bound fault X's phase.
#   awk -v modules=N -v maxgap=G -f slcan-records.awk FILE
#       checks and measures (exit status 1 when a rule is broken)
#   awk -v print_only=1 -f slcan-records.awk FILE
#       prints the lines shortened: a record as its number, the time since
#       the one before and each module's state; other lines as they are
# Rules: every record whole (module_number and N modules in address order;
# one in communication error carries 0 V and 0 A; one that answered
# carries its own temperature, 30 + its address, so an answer taken for
# another module's shows); in the phases where the wire is dead
# (unpowered, busoff, and busoff-after-backlog, which follows unpowered
# right when the late answers to the requests the kernel queued meanwhile
# have arrived: an answer waiting before a request was written is not
# taken for its answer) every module in communication error from the
# second record after the fault began until it ended; after each fault every
# module answering by the second record (the one in progress may still
# fail) and from then on until the next fault; no more than G s between
# two records, with consecutive numbers. Prints each phase's cycle times.
function bad(why) {
    print "slcan-records.awk: FAIL " why
    failed = 1
}
function field(obj, name,    m) {
    if (match(obj, "\"" name "\":[-0-9.e]+"))
        return substr(obj, RSTART + length(name) + 3, RLENGTH - length(name) - 3) + 0
    return "none"
}
function text(obj) {
    if (match(obj, /"text":"[^"]*"/))
        return substr(obj, RSTART + 8, RLENGTH - 9)
    return obj
}
BEGIN { phase = "before" }
{
    t = $1 + 0
    line = substr($0, length($1) + 2)
}
$2 == "K" {
    if (print_only)
        printf "%8.2f kernel: %s\n", t, substr(line, 3)
    next
}
line ~ /"type":"echo"/ && text(line) ~ /^mark / {
    m = substr(text(line), 6)
    if (print_only) {
        printf "%8.2f ---- %s\n", t, m
        next
    }
    if (m ~ /-on$/) {
        phase = substr(m, 1, length(m) - 3)
        dead = dead_phase(phase)
        in_fault = 1
        n_in = 0
        order[++phases] = phase
    } else {
        in_fault = 0
        n_after = 0
        healed = 0
    }
    next
}
line !~ /"type":"record"/ {
    if (print_only)
        printf "%8.2f %s\n", t, text(line)
    next
}
{
    n++
    seq = field(line, "seq")
    gap = n > 1 ? t - last_t : 0
    count = split(line, part, /\{"addr":/) - 1
    errors = 0
    desc = ""
    for (i = 1; i <= count; i++) {
        mo = "{\"addr\":" part[i + 1]
        ce = field(mo, "comm_error")
        if (ce == 1) {
            errors++
            desc = desc " -"
            if (field(mo, "voltage") != 0 || field(mo, "current") != 0)
                bad("record " seq " module " i - 1 " in communication error carries values")
        } else {
            desc = desc " " field(mo, "temp") "C"
            if (ce != 0)
                bad("record " seq " module " i - 1 " has comm_error " ce)
            else if (field(mo, "temp") != 30 + i - 1)
                bad("record " seq " module " i - 1 " answered with " field(mo, "temp") " degrees, module " field(mo, "temp") - 30 "'s")
        }
        if (field(mo, "addr") != i - 1)
            bad("record " seq " module " i - 1 " has address " field(mo, "addr"))
    }
    if (print_only) {
        printf "%8.2f record %d (+%.2f s):%s\n", t, seq, gap, desc
        last_t = t
        next
    }
    if (line !~ /^\{.*\}$/)
        bad("record " seq " is not one whole JSON object")
    if (field(line, "module_number") != modules || count != modules)
        bad("record " seq " has module_number " field(line, "module_number") " and " count " modules, not " modules)
    if (n > 1) {
        if (seq != last_seq + 1)
            bad("record " seq " follows record " last_seq)
        if (maxgap > 0 && gap > maxgap)
            bad(sprintf("%.2f s between records %d and %d (most %s)", gap, last_seq, seq, maxgap))
        # The cycle time belongs to the phase the record ends in.
        key = in_fault ? phase : (phase == "before" ? "before" : phase "-after")
        if (!(key in gmax) || gap > gmax[key]) gmax[key] = gap
        if (!(key in gmin) || gap < gmin[key]) gmin[key] = gap
        gsum[key] += gap
        gn[key]++
    }
    last_seq = seq
    last_t = t
    if (phase == "before") {
        if (errors == 0) before_ok++
    } else if (in_fault) {
        n_in++
        if (dead && n_in >= 2 && errors != count) {
            bad("record " seq ", the " n_in ". in fault " phase ": only " errors " of " count " modules in error")
        }
        in_n[phase] = n_in
    } else {
        n_after++
        if (!healed && errors == 0) {
            healed = n_after
            heal_at[phase] = n_after
        } else if (healed && errors != 0) {
            bad("record " seq ": " errors " modules in error after " phase " had healed")
        } else if (!healed && n_after >= 2) {
            bad("record " seq ": " errors " modules still in error, the " n_after ". record after " phase " ended")
        }
    }
}
END {
    if (print_only) exit 0
    if (before_ok < 2)
        bad(before_ok + 0 " healthy records before the first fault (want 2)")
    for (i = 1; i <= phases; i++) {
        p = order[i]
        if (!(p in heal_at))
            bad("the modules never all answered again after " p)
        if (dead_phase(p) && in_n[p] < 2)
            bad(in_n[p] + 0 " records during " p " (want 2 or more: one every cycle)")
        printf "slcan-records.awk: %-10s %2d records during it, healthy again in record %s after it;", p, in_n[p], (p in heal_at) ? heal_at[p] : "never"
        printf " cycle %s, then %s\n", span(p), span(p "-after")
    }
    printf "slcan-records.awk: %d records; cycle before the faults %s\n", n, span("before")
    exit failed
}
function dead_phase(p) {
    return p == "unpowered" || p == "busoff" || p == "busoff-after-backlog"
}
function span(k) {
    if (!(k in gn)) return "(none)"
    return sprintf("%.2f/%.2f/%.2f s (min/mean/max of %d)", gmin[k], gsum[k] / gn[k], gmax[k], gn[k])
}
