// The records the commands take, built by their members as the back end's contract names them
// (`contract.json`): a member the back end does not know, or a required one left out, is a fault
// of the page's own, thrown before anything is sent.
import contract from './contract.json'

export function recordMembers(name) {
  if (!Object.hasOwn(contract.records, name)) throw new Error(`the back end takes no record ${name}`)
  return contract.records[name]
}

// `values` unchanged, when the back end knows every member they name.
export function knownMembers(name, values) {
  const { members } = recordMembers(name)
  const isObject = typeof values === 'object' && values !== null && !Array.isArray(values)
  const unknown = isObject ? Object.keys(values).find((key) => !members.includes(key)) : undefined
  if (unknown !== undefined) throw new Error(`the back end's ${name} has no member ${unknown}`)
  return values
}

// `values` by member name in the record's order; the members the page leaves out take the back
// end's defaults.
export function recordOf(name, values) {
  const { members, optional } = recordMembers(name)
  knownMembers(name, values)
  const missing = members.find((key) => !optional.includes(key) && !Object.hasOwn(values, key))
  if (missing !== undefined) throw new Error(`${name} needs its member ${missing}`)
  return Object.fromEntries(members.filter((key) => Object.hasOwn(values, key)).map((key) => [key, values[key]]))
}

// The members of a result or an event's payload that the page reads, checked against what the
// back end writes: a name it does not write stops the page from loading.
export function readMembers(what, names) {
  const written = contract.results[what] ?? contract.event_payloads[what]
  if (written === undefined) throw new Error(`the back end writes no ${what}`)
  for (const name of names) if (!written.includes(name)) throw new Error(`the back end's ${what} has no member ${name}`)
  return names
}

export const limits = contract.limits
