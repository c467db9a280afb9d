# Two mends of lwIP's TCP, made on copies of tcp_out.c and tcp_in.c at
# configure time. Each edit must find lwIP's exact text, or configuring fails:
# a new lwIP needs these reviewed, not silently skipped.
#
# 1. tcp_output walks the whole unacked queue to find its tail on every call,
#    that is on every ACK. With our 4 MiB windows that is thousands of
#    segments, and the walk took most of a sending stack's time. The copy
#    keeps the tail in the pcb's extension slot 0. The tail stays valid while
#    the queue is not empty: only tcp_output appends to it, and every other
#    change removes from the head or empties the queue.
#
# 2. lwIP leaves fast recovery on the first ACK of new data, so a second loss
#    in the same window (the usual case when a queue on the path overflows)
#    waits for the retransmission timeout and restarts from one segment. The
#    copy keeps fast recovery until everything sent before it began is
#    acknowledged and retransmits the next hole on each partial ACK, as
#    NewReno does (RFC 6582). Slot 1 holds that recovery point.

# One exact replacement in the caller's `text`. Each edit is its own call:
# CMake lists cannot carry C's semicolons.
function(_brisel_lwip_edit old new)
  string(FIND "${text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${from}: lwIP's text changed; review lwip_tcp.cmake")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

# Writes only when the text changed, so a reconfigure rebuilds nothing.
function(_brisel_lwip_write to)
  file(WRITE ${to}.new "${text}")
  configure_file(${to}.new ${to} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
endfunction()

# Writes the edited tcp_out.c and tcp_in.c of lwIP's `core` folder into `out`.
function(brisel_lwip_tcp core out)
  set(from ${core}/tcp_out.c)
  file(READ ${from} text)
  _brisel_lwip_edit(
    "  useg = pcb->unacked;\n  if (useg != NULL) {\n    for (; useg->next != NULL; useg = useg->next);\n  }\n"
    "  useg = pcb->unacked != NULL ? (struct tcp_seg *)pcb->ext_args[0].data : NULL;\n")
  _brisel_lwip_edit(
    "        pcb->unacked = seg;\n        useg = seg;\n"
    "        pcb->unacked = seg;\n        useg = seg;\n        pcb->ext_args[0].data = useg;\n")
  _brisel_lwip_edit(
    "          useg->next = seg;\n          useg = useg->next;\n"
    "          useg->next = seg;\n          useg = useg->next;\n          pcb->ext_args[0].data = useg;\n")
  _brisel_lwip_edit(
    "      tcp_set_flags(pcb, TF_INFR);\n"
    "      tcp_set_flags(pcb, TF_INFR);\n      pcb->ext_args[1].data = (void *)(uintptr_t)pcb->snd_nxt;\n")
  _brisel_lwip_write(${out}/tcp_out.c)

  set(from ${core}/tcp_in.c)
  file(READ ${from} text)
  _brisel_lwip_edit(
    "      if (pcb->flags & TF_INFR) {\n        tcp_clear_flags(pcb, TF_INFR);\n"
    "      u8_t partial_ack = (pcb->flags & TF_INFR) &&\n          TCP_SEQ_LT(ackno, (u32_t)(uintptr_t)pcb->ext_args[1].data);\n      if ((pcb->flags & TF_INFR) && !partial_ack) {\n        tcp_clear_flags(pcb, TF_INFR);\n")
  _brisel_lwip_edit(
    "      if (pcb->state >= ESTABLISHED) {\n        if (pcb->cwnd < pcb->ssthresh) {\n"
    "      if (pcb->state >= ESTABLISHED && !partial_ack) {\n        if (pcb->cwnd < pcb->ssthresh) {\n")
  _brisel_lwip_edit(
    "      if (pcb->unacked == NULL) {\n        pcb->rtime = -1;\n      } else {\n        pcb->rtime = 0;\n      }\n"
    "      if (pcb->unacked == NULL) {\n        pcb->rtime = -1;\n      } else {\n        pcb->rtime = 0;\n      }\n      if (partial_ack && pcb->unacked != NULL) {\n        pcb->cwnd = pcb->cwnd > acked ? (tcpwnd_size_t)(pcb->cwnd - acked + pcb->mss) : pcb->mss;\n        tcp_rexmit(pcb);\n      }\n")
  _brisel_lwip_write(${out}/tcp_in.c)
endfunction()
