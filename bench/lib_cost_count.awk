# Reads one callgrind output file and prints the self cost (instructions) of
# the library's own functions, those whose code was compiled from
# lib/libtarvo/*.cc or lib/libtarvo/internal.h, and the number of requests
# the run made: the calls into the request entry points from code outside
# the library. Lines printed:
#
#   total <instructions of the whole run>
#   lib <self instructions of the library's own functions>
#   requests <calls of a request entry point from outside the library>
#   plt <calls from a library function to a function named in plt_names>
#   fn <self instructions> <function>      one per library function
#
# A function's file is the one its "fl=" names (code inlined into it from
# elsewhere counts as its own, as the compiled function is); the cost line
# that follows a "calls=" line is the callee's inclusive cost and is not
# self cost. Names are compressed as "(id) name" on first use and "(id)"
# after, in one space for files and one for functions.
#
# plt_names, when given, is a file of function names, one a line: the
# functions the library calls through its PLT when it is a shared library
# (bench/lib_cost says which). A call to one is counted under its own name or
# under its link-time wrapper's (__wrap_NAME), as road_bench wraps the key
# tree's functions.

function name_of(s, space,    id, rest) {
    if (s !~ /^\(/) return s
    id = substr(s, 1, index(s, ")"))
    rest = substr(s, length(id) + 2)
    if (rest != "") names[space, id] = rest
    return names[space, id]
}

function is_lib_file(f) {
    return f ~ /(^|\/)lib\/libtarvo\/[^\/]*\.cc$/ || f ~ /(^|\/)lib\/libtarvo\/internal\.h$/
}

BEGIN {
    if (plt_names != "") {
        while ((getline name < plt_names) > 0) {
            through_plt[name] = 1
            through_plt["__wrap_" name] = 1
        }
        close(plt_names)
    }
    entry["rtslib_async_stats"] = 1
    entry["rtslib_async_stats_internal"] = 1
    entry["rtslib_async_stats_2"] = 1
    entry["rtslib_async_ifd_stats"] = 1
    entry["rtslib_async_iflset_stats"] = 1
}

/^summary:/ { total = $2; next }
/^totals:/ { if (total == "") total = $2; next }
/^fl=/ { file = name_of(substr($0, 4), "file"); next }
/^(fi|fe|cfi|cfl|ob|cob)=/ {
    sub(/=/, " ")
    split($0, part, " ")
    name_of(substr($0, length(part[1]) + 2), part[1] ~ /ob$/ ? "obj" : "file")
    next
}
/^fn=/ {
    fn = name_of(substr($0, 4), "fn")
    fn_is_lib = is_lib_file(file)
    next
}
/^cfn=/ { callee = name_of(substr($0, 5), "fn"); next }
/^calls=/ {
    split(substr($0, 7), c, " ")
    if ((callee in entry) && !fn_is_lib) requests += c[1]
    if ((callee in through_plt) && fn_is_lib) plt += c[1]
    skip_next = 1
    next
}
/^([0-9]|\+|-|\*)/ {
    if (skip_next) { skip_next = 0; next }
    if (fn_is_lib) { self[fn] += $2; lib += $2 }
    next
}

END {
    printf "total %d\nlib %d\nrequests %d\nplt %d\n", total, lib, requests, plt
    for (f in self) printf "fn %d %s\n", self[f], f
}
