# Checks the records zqn-host --json printed around an interruption of the
# bus, each line stamped with the VM's uptime: "<seconds> <JSON object>".
# Echo objects "mark down" and "mark up" (sent to zqn-host as the bus went
# away and came back) split the records into three phases.
#   awk -v modules=N -v heal=H -v maxgap=G -f records.awk FILE
#     modules  modules every record must hold
#     heal     the record after "mark up" by which all modules must answer
#              again (the one in progress may still fail); -1: any, as long
#              as they do before the end and keep answering
#     maxgap   most seconds between two records, with consecutive numbers
#              (0: neither is checked)
# Every record must be whole: one line, the modules in address order, a
# module in communication error with voltage and current 0, a module that
# answered with its temperature. Before the interruption at least two
# records with every module answering; from the second record after "mark
# down" until "mark up" every module in communication error; from healing
# on every module answering, at least two such records. Prints what it
# found, every broken rule, and exits 1 when one was broken.
function bad(why) {
    print "records.awk: FAIL " why
    failed = 1
}
function field(obj, name,    m) {
    if (match(obj, "\"" name "\":[-0-9.e]+")) {
        return substr(obj, RSTART + length(name) + 3, RLENGTH - length(name) - 3) + 0
    }
    return "none"
}
{
    t = $1 + 0
    line = substr($0, length($1) + 2)
}
line ~ /"type":"echo"/ && line ~ /"text":"mark down"/ { phase = "down"; next }
line ~ /"type":"echo"/ && line ~ /"text":"mark up"/ { phase = "up"; next }
line ~ /"type":"record"/ {
    n++
    if (line !~ /^\{.*\}$/)
        bad("record " n " is not one whole JSON object: " line)
    seq = field(line, "seq")
    if (maxgap > 0 && n > 1) {
        if (seq != last_seq + 1)
            bad("record " seq " follows record " last_seq)
        gap = t - last_t
        if (gap > maxgap)
            bad(sprintf("%.2f s between records %d and %d (most %s)", gap, last_seq, seq, maxgap))
        if (gap > worst)
            worst = gap
    }
    last_seq = seq
    last_t = t
    if (field(line, "module_number") != modules)
        bad("record " seq " has module_number " field(line, "module_number"))
    count = split(line, part, /\{"addr":/) - 1
    if (count != modules)
        bad("record " seq " holds " count " modules, not " modules)
    errors = 0
    for (i = 1; i <= count; i++) {
        m = "{\"addr\":" part[i + 1]
        if (field(m, "addr") != i - 1)
            bad("record " seq " module " i - 1 " has address " field(m, "addr"))
        ce = field(m, "comm_error")
        if (ce == 1) {
            errors++
            if (field(m, "voltage") != 0 || field(m, "current") != 0)
                bad("record " seq " module " i - 1 " in communication error carries values")
        } else if (ce != 0) {
            bad("record " seq " module " i - 1 " has comm_error " ce)
        } else if (field(m, "temp") == 0) {
            bad("record " seq " module " i - 1 " answered without its temperature")
        }
    }
    state = errors == 0 ? "healthy" : (errors == count ? "all in error" : errors " of " count " in error")
    printf "records.awk: %8.2f s record %d (%s): %s\n", t, seq, phase == "" ? "before" : phase, state
    if (phase == "") {
        if (errors == 0)
            before_ok++
    } else if (phase == "down") {
        down_n++
        if (down_n >= 2 && errors != count)
            bad("record " seq ", the " down_n ". after the bus went away: " state)
    } else {
        up_n++
        if (healed_at == 0 && errors == 0)
            healed_at = up_n
        else if (healed_at > 0) {
            if (errors != 0)
                bad("record " seq ": " state " after the modules had answered again")
            else
                after_ok++
        }
    }
}
END {
    if (before_ok < 2)
        bad(before_ok + 0 " healthy records before the bus went away (want 2)")
    if (down_n < 2)
        bad(down_n + 0 " records while the bus was away (want 2 or more: one every cycle)")
    if (healed_at == 0)
        bad("the modules never answered again after the bus came back (" up_n + 0 " records)")
    else if (heal >= 0 && healed_at > heal)
        bad("the modules answered again only in record " healed_at " after the bus came back (want " heal " at most)")
    if (healed_at > 0 && after_ok + 1 < 2)
        bad("only " after_ok + 1 " healthy record after the bus came back (want 2)")
    printf "records.awk: %d records; %d healthy before, %d while away, healthy again in record %d after the bus came back",
        n, before_ok, down_n, healed_at
    if (maxgap > 0)
        printf "; longest gap %.2f s", worst
    print ""
    exit failed
}
