// The 41 technology names a message must name for a tech-stack fact: programming languages, web
// and mobile frameworks, databases, container, web-server and build tools, desktop-shell
// frameworks, language-model vendors and model families. Matched as whole words, any letter case.
export const TECH_NAMES: readonly string[] = [
  'Python', 'Java', 'JavaScript', 'TypeScript', 'Go', 'Rust', 'C++', 'C#', 'PHP', 'Ruby', 'Swift', 'Kotlin',
  'React', 'Vue', 'Angular', 'Svelte', 'Next.js', 'Django', 'Flask', 'FastAPI', 'Spring Boot', 'Flutter',
  'MySQL', 'PostgreSQL', 'MongoDB', 'Redis', 'SQLite', 'Elasticsearch',
  'Docker', 'Kubernetes', 'Nginx', 'Webpack', 'Vite', 'Node.js',
  'Electron', 'Tauri',
  'OpenAI', 'Claude', 'GPT', 'Gemini', 'DeepSeek',
];
